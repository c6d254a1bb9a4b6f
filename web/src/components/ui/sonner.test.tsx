import * as React from "react"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { cleanup, render } from "@testing-library/react"
import type { ToasterProps } from "sonner"
import { ThemeProvider } from "@/components/theme-provider"
import { Toaster } from "./sonner"

const received: ToasterProps[] = []

vi.mock("sonner", () => ({
  Toaster: (props: ToasterProps) => {
    received.push(props)
    return null
  },
}))

beforeEach(() => {
  received.length = 0
  vi.stubGlobal("matchMedia", (query: string) => ({
    media: query,
    matches: true,
    addListener: () => {},
    removeListener: () => {},
  }))
  vi.spyOn(console, "error").mockImplementation(() => {}) // the provider's inline script warns in development
})

afterEach(() => {
  cleanup()
  localStorage.clear()
  vi.restoreAllMocks()
})

const inProvider = (node: React.ReactNode) => <ThemeProvider defaultTheme="dark" storageKey="vite-ui-theme">{node}</ThemeProvider>

describe("Toaster", () => {
  test.each([
    { name: "outside a provider", stored: null, wrap: (node: React.ReactNode) => node, theme: "system" },
    { name: "with nothing stored", stored: null, wrap: inProvider, theme: "dark" },
    // The chosen theme, not the one the system preference resolves it to.
    { name: "with system stored", stored: "system", wrap: inProvider, theme: "system" },
    { name: "with light stored", stored: "light", wrap: inProvider, theme: "light" },
  ])("takes the theme $theme $name", ({ stored, wrap, theme }) => {
    if (stored) localStorage.setItem("vite-ui-theme", stored)
    render(wrap(<Toaster />))
    expect(received.at(-1)?.theme).toBe(theme)
  })

  test("adds only the theme, its classes and colour variables to what the caller gives", () => {
    render(<Toaster position="top-center" />)
    const { theme, className, style, ...rest } = received.at(-1)!
    expect([theme, className, Object.keys(style ?? {}).sort()]).toEqual(["system", "toaster group", ["--normal-bg", "--normal-border", "--normal-text"]])
    expect(rest).toEqual({ position: "top-center" })
  })

  test("the caller's props win", () => {
    render(inProvider(<Toaster theme="light" richColors={false} />))
    expect(received.at(-1)?.theme).toBe("light")
    expect(received.at(-1)?.richColors).toBe(false)
  })
})
