import "@testing-library/jest-dom/vitest"
import { cleanup, fireEvent, render, screen } from "@testing-library/react"
import { createMemoryHistory, createRootRoute, createRouter, RouterProvider } from "@tanstack/react-router"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { SidebarProvider } from "@/components/ui/sidebar"
import { PUBLIC_SITE_URL } from "@/lib/settings"
import { addressParts, AppSidebar } from "./app-sidebar"

beforeEach(() => {
  vi.stubGlobal("matchMedia", (query: string) => ({ media: query, matches: false, addEventListener: () => {}, removeEventListener: () => {} }))
  vi.spyOn(console, "warn").mockImplementation(() => {}) // paths without a route here
})

afterEach(() => {
  cleanup()
  delete window.__VELMORA_INVOKE__
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

async function sidebarAt(path: string) {
  const rootRoute = createRootRoute({
    component: () => (
      <SidebarProvider>
        <AppSidebar />
      </SidebarProvider>
    ),
  })
  const router = createRouter({ routeTree: rootRoute, history: createMemoryHistory({ initialEntries: [path] }) })
  render(<RouterProvider router={router} />)
  await screen.findByText("Quản lý PC")
}

const active = () => [...document.querySelectorAll('[data-sidebar="menu-button"][data-active="true"]')].map((button) => button.textContent)

describe("AppSidebar", () => {
  test.each([
    ["/dashboard", ["Quản lý PC"]],
    ["/profile", ["Tài khoản"]],
    ["/dashboard/", []],
    ["/profile/x", []],
    ["/Dashboard", []],
    ["/", []],
  ])("at %s marks %j active", async (path, titles) => {
    await sidebarAt(path)
    expect(active()).toEqual(titles)
  })

  test("the site's address opens with the system's handler", async () => {
    const calls: [string, unknown][] = []
    window.__VELMORA_INVOKE__ = async (command, args) => {
      calls.push([command, args])
      return null
    }
    await sidebarAt("/dashboard")
    fireEvent.click(screen.getByText(PUBLIC_SITE_URL))
    expect(calls).toEqual([["open_link", { url: PUBLIC_SITE_URL }]])
  })

  test("the site's address shows whole, with its line breaks after the scheme's slashes", async () => {
    await sidebarAt("/dashboard")
    const address = screen.getByText(PUBLIC_SITE_URL)
    expect(address.textContent).toBe(PUBLIC_SITE_URL)
    expect(address.querySelectorAll("wbr")).toHaveLength(addressParts(PUBLIC_SITE_URL).length - 1)
  })

  test.each([
    ["https://velmora.example", ["https://", "velmora.example"]],
    ["https://www.velmora.example/vi/trang-chu", ["https://", "www.velmora.example/", "vi/", "trang-chu"]],
    ["https://velmora.example/", ["https://", "velmora.example/"]],
    ["velmora.example", ["velmora.example"]],
  ])("%s may break as %j", (address, parts) => {
    expect(addressParts(address)).toEqual(parts)
  })
})
