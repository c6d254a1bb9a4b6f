// Builds the HTTP bench page; "@" resolves into the product's own sources, so the page runs
// the very fetch client the program ships.
import path from "node:path"
import { fileURLToPath } from "node:url"

const here = path.dirname(fileURLToPath(import.meta.url))

export default {
  root: here,
  publicDir: false,
  logLevel: "warn",
  resolve: { alias: { "@": path.join(here, "../../web/src") } },
  build: {
    outDir: process.env.VELMORA_BENCH_PAGE_DIR ?? path.join(here, "../../build/bench/page"),
    emptyOutDir: true,
    modulePreload: false,
    minify: true,
  },
}
