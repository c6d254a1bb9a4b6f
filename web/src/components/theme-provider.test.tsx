import "@testing-library/jest-dom/vitest"
import { act, cleanup, render, screen } from "@testing-library/react"
import { createMemoryHistory, createRootRoute, createRoute, createRouter, RouterProvider } from "@tanstack/react-router"
import { toast } from "sonner"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { RootLayout } from "@/router/root-layout"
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

// The root layout as the page has it, around one plain page.
async function renderRootLayout() {
  const rootRoute = createRootRoute({ component: RootLayout })
  const page = createRoute({ getParentRoute: () => rootRoute, path: "/", component: () => <p>page</p> })
  const router = createRouter({ routeTree: rootRoute.addChildren([page]), history: createMemoryHistory({ initialEntries: ["/"] }) })
  render(<RouterProvider router={router} />)
  await screen.findByText("page")
}

beforeEach(() => {
  vi.stubGlobal("scrollTo", () => {})
  vi.spyOn(console, "error").mockImplementation(() => {}) // the provider's inline script warns in development
})

afterEach(() => {
  cleanup()
  toast.dismiss()
  localStorage.clear()
  document.documentElement.className = ""
  document.documentElement.style.colorScheme = ""
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe("the root layout's theme", () => {
  test.each([
    { stored: null, systemDark: false, applied: "dark" },
    { stored: "light", systemDark: true, applied: "light" },
    { stored: "dark", systemDark: false, applied: "dark" },
    { stored: "system", systemDark: true, applied: "dark" },
    { stored: "system", systemDark: false, applied: "light" },
  ])("stored $stored with a dark system $systemDark -> $applied", async ({ stored, systemDark, applied }) => {
    preferDark(systemDark)
    if (stored) localStorage.setItem("vite-ui-theme", stored)
    await renderRootLayout()
    const root = document.documentElement
    expect([...root.classList]).toEqual([applied])
    expect(root.style.colorScheme).toBe(applied)
  })

  test("a toast shows once, with rich colours, in the stored theme", async () => {
    preferDark(false)
    localStorage.setItem("vite-ui-theme", "light")
    await renderRootLayout()
    act(() => void toast.success("saved"))
    const shown = await screen.findAllByText("saved")
    expect(shown).toHaveLength(1)
    expect(shown[0].closest("[data-sonner-toast]")).toHaveAttribute("data-rich-colors", "true")
    expect(document.querySelector("[data-sonner-toaster]")).toHaveAttribute("data-sonner-theme", "light")
  })
})

describe("ThemeProvider", () => {
  test("hands the caller's settings to the theme library unchanged", () => {
    preferDark(true)
    localStorage.setItem("theme", "light")
    render(
      <ThemeProvider attribute="data-mode">
        <span />
      </ThemeProvider>,
    )
    // The library's own defaults: the key "theme", the system theme enabled.
    expect(document.documentElement).toHaveAttribute("data-mode", "light")
    expect([...document.documentElement.classList]).toEqual([])
  })
})
