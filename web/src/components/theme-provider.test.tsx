import { afterEach, describe, expect, test, vi } from "vitest"
import { cleanup, render } from "@testing-library/react"
import { ThemeProvider } from "./theme-provider"

function preferDark(dark: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    media: query,
    matches: query === "(prefers-color-scheme: dark)" && dark,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
  }))
}

afterEach(() => {
  cleanup()
  localStorage.clear()
  document.documentElement.className = ""
  document.documentElement.style.colorScheme = ""
})

describe("ThemeProvider", () => {
  test.each([
    { stored: null, systemDark: false, applied: "dark" },
    { stored: "light", systemDark: true, applied: "light" },
    { stored: "dark", systemDark: false, applied: "dark" },
    { stored: "system", systemDark: true, applied: "dark" },
    { stored: "system", systemDark: false, applied: "light" },
  ])("stored $stored with a dark system $systemDark -> $applied", ({ stored, systemDark, applied }) => {
    preferDark(systemDark)
    if (stored) localStorage.setItem("vite-ui-theme", stored)
    vi.spyOn(console, "error").mockImplementation(() => {}) // the provider's inline script warns in development

    render(
      <ThemeProvider>
        <span />
      </ThemeProvider>,
    )

    const root = document.documentElement
    expect([...root.classList]).toEqual([applied])
    expect(root.style.colorScheme).toBe(applied)
    vi.restoreAllMocks()
  })
})
