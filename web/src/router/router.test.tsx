import "@testing-library/jest-dom/vitest"
import { cleanup, render, screen } from "@testing-library/react"
import { createMemoryHistory, RouterProvider } from "@tanstack/react-router"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { createAppRouter } from "./router"

beforeEach(() => {
  vi.stubGlobal("matchMedia", (query: string) => ({
    media: query,
    matches: false,
    addListener: () => {},
    removeListener: () => {},
    addEventListener: () => {},
    removeEventListener: () => {},
  }))
})

afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
})

async function open(path: string) {
  const router = createAppRouter(createMemoryHistory({ initialEntries: [path] }))
  render(<RouterProvider router={router} />)
  await router.load()
  return router
}

const layout = () => document.querySelector(".grid.h-svh")

describe("route tree", () => {
  test.each([
    ["/", ["IndexPage"]],
    ["/dashboard", ["DashboardLayout", "DashboardPage"]],
    ["/dashboard/", ["DashboardLayout", "DashboardPage"]],
    ["/login", ["LoginPage"]],
    ["/signup", ["SignUpPage"]],
    ["/profile", ["ProfilePage"]],
    ["/using", ["UsingPage"]],
    ["/todos", ["TodoListPage"]],
    ["/orders/ORD-42", ["PaymentResultPage ORD-42"]],
    ["/paymentReturn/ORD-42", ["PaymentResultPage ORD-42"]],
    ["/paymentReturn/a%20b", ["PaymentResultPage a b"]],
    ["/admin/billing/", ["AdminBillingPage"]],
    ["/admin/netclient", ["NetClientListPage"]],
    ["/LOGIN", ["LoginPage"]],
  ])("%s shows %j in the root layout", async (path, texts) => {
    await open(path)
    for (const text of texts) expect(layout()).toContainElement(await screen.findByText(text, { exact: false }))
    expect(screen.queryByText("Not Found")).toBeNull()
  })

  test("a path without a route shows Not Found in the root layout, beside the toast host", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {}) // the router suggests a custom not-found view
    await open("/xyz")
    expect(layout()).toContainElement(await screen.findByText("Not Found"))
    expect(screen.queryByText("DashboardLayout", { exact: false })).toBeNull()
    expect(screen.getByLabelText(/^Notifications/)).toBeInTheDocument()
  })

  test("a path below /dashboard/ without a route shows Not Found inside the dashboard layout", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {})
    await open("/dashboard/xyz")
    const notFound = await screen.findByText("Not Found")
    expect(screen.getByText("DashboardLayout", { exact: false }).parentElement).toContainElement(notFound)
    expect(screen.queryByText("DashboardPage")).toBeNull()
  })

  test("the root route gives the page its title, description and icon", async () => {
    await open("/login")
    await screen.findByText("LoginPage")
    expect(document.title).toBe("kuv")
    expect(document.head.querySelector('meta[name="description"]')?.getAttribute("content")).toBe("kuv is a web application")
    expect(document.head.querySelector('link[rel="icon"]')?.getAttribute("href")).toBe("/favicon.ico")
  })
})
