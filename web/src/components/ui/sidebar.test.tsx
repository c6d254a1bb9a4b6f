import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { cleanup, fireEvent, render, screen } from "@testing-library/react"
import { Sidebar, SidebarProvider, useSidebar } from "./sidebar"

const COOKIE_OFF = "sidebar_state=false; path=/; max-age=604800"
const COOKIE_ON = "sidebar_state=true; path=/; max-age=604800"

let log: string[]

function setWidth(width: number) {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: width })
}

beforeEach(() => {
  log = []
  setWidth(1024)
  vi.stubGlobal("matchMedia", (query: string) => ({
    media: query,
    matches: false,
    addEventListener: () => {},
    removeEventListener: () => {},
  }))
  vi.spyOn(document, "cookie", "set").mockImplementation((text: string) => {
    log.push(`cookie ${text}`)
  })
})

afterEach(() => {
  cleanup()
  vi.restoreAllMocks()
})

function Probe() {
  const { state, openMobile, toggleSidebar } = useSidebar()
  return (
    <button type="button" onClick={toggleSidebar}>
      {state} {openMobile ? "mobile-open" : "mobile-closed"}
    </button>
  )
}

const probe = () => screen.getByRole("button").textContent

describe("SidebarProvider cookie", () => {
  test("each desktop toggle writes the new state", () => {
    render(
      <SidebarProvider>
        <Probe />
      </SidebarProvider>,
    )
    expect(probe()).toBe("expanded mobile-closed")

    fireEvent.click(screen.getByRole("button"))
    expect(probe()).toBe("collapsed mobile-closed")
    fireEvent.click(screen.getByRole("button"))
    expect(probe()).toBe("expanded mobile-closed")

    expect(log).toEqual([`cookie ${COOKIE_OFF}`, `cookie ${COOKIE_ON}`])
  })

  test("a controlled provider hands the state to onOpenChange, then writes the cookie", () => {
    render(
      <SidebarProvider open onOpenChange={(open) => log.push(`change ${open}`)}>
        <Probe />
      </SidebarProvider>,
    )
    fireEvent.click(screen.getByRole("button"))
    expect(log).toEqual(["change false", `cookie ${COOKIE_OFF}`])
    expect(probe()).toBe("expanded mobile-closed")
  })

  test("the mobile sheet toggles without a cookie", () => {
    setWidth(767)
    render(
      <SidebarProvider>
        <Probe />
      </SidebarProvider>,
    )
    fireEvent.click(screen.getByRole("button"))
    expect(probe()).toBe("expanded mobile-open")
    expect(log).toEqual([])
  })
})

describe("SidebarProvider shortcut", () => {
  test.each([
    { keys: "Ctrl+b", init: { key: "b", ctrlKey: true }, toggles: true },
    { keys: "Meta+b", init: { key: "b", metaKey: true }, toggles: true },
    { keys: "b", init: { key: "b" }, toggles: false },
    { keys: "Ctrl+Shift+B", init: { key: "B", ctrlKey: true, shiftKey: true }, toggles: false },
    { keys: "Alt+b", init: { key: "b", altKey: true }, toggles: false },
  ])("$keys toggles: $toggles", ({ init, toggles }) => {
    render(
      <SidebarProvider>
        <Probe />
      </SidebarProvider>,
    )
    const notCancelled = fireEvent.keyDown(window, init)
    expect(probe()).toBe(toggles ? "collapsed mobile-closed" : "expanded mobile-closed")
    expect(notCancelled).toBe(!toggles)
  })

  test("stops listening once unmounted", () => {
    const { unmount } = render(
      <SidebarProvider>
        <Probe />
      </SidebarProvider>,
    )
    unmount()
    fireEvent.keyDown(window, { key: "b", ctrlKey: true })
    expect(log).toEqual([])
  })
})

describe("Sidebar form", () => {
  test.each([
    { width: 767, mobile: true },
    { width: 768, mobile: false },
  ])("at $width px it is mobile: $mobile", ({ width, mobile }) => {
    setWidth(width)
    render(
      <SidebarProvider>
        <Sidebar>
          <span>nav</span>
        </Sidebar>
        <Probe />
      </SidebarProvider>,
    )
    if (mobile) {
      expect(screen.queryByText("nav")).toBeNull()
      fireEvent.click(screen.getByRole("button"))
      const sheet = screen.getByRole("dialog")
      expect(sheet.getAttribute("data-mobile")).toBe("true")
      expect(sheet.getAttribute("data-slot")).toBe("sidebar")
      expect(sheet.textContent).toContain("nav")
    } else {
      const outer = document.querySelector('[data-slot="sidebar"]')!
      expect(outer.getAttribute("data-state")).toBe("expanded")
      expect(outer.getAttribute("data-collapsible")).toBe("")
      fireEvent.click(screen.getByRole("button"))
      expect(outer.getAttribute("data-state")).toBe("collapsed")
      expect(outer.getAttribute("data-collapsible")).toBe("offcanvas")
    }
  })
})

test("useSidebar refuses to work outside a provider", () => {
  vi.spyOn(console, "error").mockImplementation(() => {})
  expect(() => render(<Probe />)).toThrow("useSidebar must be used within a SidebarProvider.")
})
