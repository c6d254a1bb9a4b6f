import "@testing-library/jest-dom/vitest"
import { act, screen } from "@testing-library/react"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { AppShell } from "./App"

// The index page has its own tests; here it only marks where the router put the address.
vi.mock("@/pages/index-page", () => ({ IndexPage: () => <p>IndexPage</p> }))

const saved = { ...console }
const invoke = vi.fn(async () => null)

beforeEach(() => {
  vi.stubGlobal("scrollTo", () => {})
  window.__VELMORA_INVOKE__ = invoke
  vi.stubGlobal("matchMedia", (query: string) => ({ media: query, matches: false, addEventListener() {}, removeEventListener() {}, addListener() {}, removeListener() {} }))
})

afterEach(() => {
  Object.assign(console, saved)
  delete window.__VELMORA_INVOKE__
  vi.unstubAllGlobals()
  invoke.mockClear()
  document.body.innerHTML = ""
})

describe("AppShell", () => {
  test("routes the current address into the app element and bridges the console", async () => {
    document.body.innerHTML = '<div id="app"></div>'
    console.warn = () => {}
    await act(async () => AppShell())
    expect(document.getElementById("app")).toContainElement(await screen.findByText("IndexPage"))

    console.warn("careful")
    expect(invoke).toHaveBeenCalledWith("plugin:log|log", expect.objectContaining({ level: 4, message: "careful" }))
  })

  test("stops without an app element", () => {
    expect(() => AppShell()).toThrow("Root element not found")
  })
})
