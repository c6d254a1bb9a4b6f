/// <reference types="vitest/config" />
import { readFileSync, readdirSync } from "node:fs"
import { fileURLToPath } from "node:url"
import path from "node:path"
import tailwindcss from "@tailwindcss/vite"
import react from "@vitejs/plugin-react"
import { minify as terser } from "terser"
import { defineConfig, minify as oxcMinify, type Plugin } from "vite"

const root = path.dirname(fileURLToPath(import.meta.url))

// The pictures also ship under their plain names in /images/, beside the hashed copies the
// script references; the asset table stores each picture once for both keys.
function plainImageCopies(): Plugin {
  const folder = path.join(root, "src/images")
  return {
    name: "velmora-plain-image-copies",
    apply: "build",
    generateBundle() {
      for (const file of readdirSync(folder)) {
        this.emitFile({ type: "asset", fileName: `images/${file}`, source: readFileSync(path.join(folder, file)) })
      }
    },
  }
}

// React's JSX runtime is a CommonJS module, so every element call would go through its module
// object; a module of our own that takes the three functions out once lets the calls be plain
// names.
function jsxRuntimeBindings(): Plugin {
  const id = "\0velmora-jsx-runtime"
  return {
    name: "velmora-jsx-runtime",
    apply: "build",
    enforce: "pre",
    resolveId(source, importer, options) {
      if (source !== "react/jsx-runtime" || importer === id || options.kind === "require-call") return null
      return id
    },
    load(loaded) {
      if (loaded !== id) return null
      return 'import runtime from "react/jsx-runtime"\nexport const { Fragment, jsx, jsxs } = runtime\n'
    },
  }
}

// The built-in compressor, then Terser's, fold more between them than either alone; the built-in
// minifier's final pass then mangles and prints. Names stay to that last pass.
function compressTwice(): Plugin {
  return {
    name: "velmora-compress-twice",
    apply: "build",
    async renderChunk(code, chunk) {
      const folded = await oxcMinify(chunk.fileName, code, { module: true, compress: true, mangle: false })
      const result = await terser(folded.code, { module: true, toplevel: true, ecma: 2020, compress: { passes: 3 }, mangle: false, format: { comments: false } })
      return { code: result.code ?? folded.code, map: null }
    },
  }
}

// sonner's toast styles reach the page in its own style sheet, taken into the page's by
// components/ui/sonner.tsx, so its script copy and the call that inserts it at start are left
// out (see the pure functions below). The check keeps the toasts from losing their styles.
function toastStylesInSheet(): Plugin {
  return {
    name: "velmora-toast-styles-in-sheet",
    apply: "build",
    generateBundle: {
      order: "post",
      handler(_options, bundle) {
        const sheets = Object.values(bundle).filter((file) => file.type === "asset" && file.fileName.endsWith(".css"))
        if (!sheets.some((sheet) => String(sheet.type === "asset" ? sheet.source : "").includes("[data-sonner-toaster]")))
          this.error("the page's style sheet lacks sonner's toast styles")
      },
    },
  }
}

export default defineConfig({
  plugins: [jsxRuntimeBindings(), react(), tailwindcss(), plainImageCopies(), toastStylesInSheet(), compressTwice()],
  publicDir: false,
  // Globals and settings nothing on the page provides: naming them lets the branches that read
  // them drop (React's developer-tool hook, the router's inline-style switch, the auth client's
  // hosting-platform addresses).
  define: {
    __REACT_DEVTOOLS_GLOBAL_HOOK__: "undefined",
    "process.env.TSS_INLINE_CSS_ENABLED": "undefined",
    "process.env.NEXT_PUBLIC_AUTH_URL": "undefined",
    "process.env.NEXTAUTH_URL": "undefined",
    "process.env.VERCEL_URL": "undefined",
  },
  resolve: {
    alias: [
      { find: "@", replacement: path.join(root, "src") },
      { find: "@tanstack/devtools-event-client", replacement: path.join(root, "src/lib/no-devtools.ts") },
      // React 19 has the store hook itself; the shim only forwards to it.
      { find: /^use-sync-external-store\/shim\/with-selector(\.js)?$/, replacement: "use-sync-external-store/with-selector" },
    ],
  },
  build: {
    outDir: process.env.VELMORA_DIST_DIR ?? path.join(root, "../dist"),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      treeshake: {
        // Radix's builds wrap functions in a name-keeping helper; with that call taken as pure,
        // unused parts drop (Collection's ordered map) and the name writes go.
        // sonner's __insertCSS: its styles come in the style sheet instead.
        manualPureFunctions: ["__name", "__insertCSS"],
        // Only its error module is reached, through an import whose value nothing uses.
        moduleSideEffects: [{ test: /node_modules\/better-call\//, sideEffects: false }],
      },
      output: {
        inlineDynamicImports: true,
        // The one style sheet is named after the entry, like the script.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    // Deadlines only for what hangs, far past what a loaded two-core machine takes.
    testTimeout: 120000,
    hookTimeout: 120000,
    // Through the bundler, so the tests get the same stand-in for the developer-tool client.
    server: { deps: { inline: ["@tanstack/react-form", "@tanstack/form-core"] } },
  },
})
