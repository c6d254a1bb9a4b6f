// Builds the HTTP bench script, one file the harness loads into the program's window; "@"
// resolves into the product's own sources, so it runs the very fetch client the program ships.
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
    minify: true,
    lib: { entry: path.join(here, "http.ts"), formats: ["iife"], name: "velmoraBench", fileName: () => "http.js" },
  },
}
