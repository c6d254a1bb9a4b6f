import { configure } from "@testing-library/react"

// A wait for the page to show something gives up only when it never will: a loaded two-core
// machine takes seconds to draw what a fast one draws at once.
configure({ asyncUtilTimeout: 20000 })

// The switch measures itself; jsdom has no layout to measure.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
}
