import "@testing-library/jest-dom/vitest"
import { cleanup, render, screen } from "@testing-library/react"
import { createMemoryHistory, RouterProvider } from "@tanstack/react-router"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { createAppRouter } from "./router"

// The pages have their own tests; here each one is a marker naming it, so only routing is tested.
vi.mock("@/pages/admin-billing-page", () => ({ AdminBillingPage: () => <p>AdminBillingPage</p> }))
vi.mock("@/pages/dashboard-layout", async () => {
  const { Outlet } = await import("@tanstack/react-router")
  return {
    DashboardLayout: () => (
      <div>
        DashboardLayout
        <Outlet />
      </div>
    ),
  }
})
vi.mock("@/pages/dashboard-page", () => ({ DashboardPage: () => <p>DashboardPage</p> }))
vi.mock("@/pages/index-page", () => ({ IndexPage: () => <p>IndexPage</p> }))
vi.mock("@/pages/login-page", () => ({ LoginPage: () => <p>LoginPage</p> }))
vi.mock("@/pages/net-client-list-page", () => ({ NetClientListPage: () => <p>NetClientListPage</p> }))
vi.mock("@/pages/payment-result-page", async () => {
  const { useParams } = await import("@tanstack/react-router")
  return {
    PaymentResultPage: () => {
      const { orderCode } = useParams({ strict: false }) as { orderCode: string }
      return <p>PaymentResultPage {orderCode}</p>
    },
  }
})
vi.mock("@/pages/profile-page", () => ({ ProfilePage: () => <p>ProfilePage</p> }))
vi.mock("@/pages/sign-up-page", () => ({ SignUpPage: () => <p>SignUpPage</p> }))
vi.mock("@/pages/todo-list-page", () => ({ TodoListPage: () => <p>TodoListPage</p> }))
vi.mock("@/pages/using-page", () => ({ UsingPage: () => <p>UsingPage</p> }))

beforeEach(() => {
  vi.stubGlobal("scrollTo", () => {})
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

  test("the head holds one title: the route's takes the entry page's place", async () => {
    document.head.innerHTML = "<title>kuv</title>"
    await open("/login")
    await screen.findByText("LoginPage")
    expect([...document.head.querySelectorAll("title")].map((title) => title.textContent)).toEqual(["kuv"])
    expect(document.title).toBe("kuv")
    cleanup()
    document.head.innerHTML = ""
  })
})
