import "@testing-library/jest-dom/vitest"
import { cleanup, render, screen } from "@testing-library/react"
import { createMemoryHistory, createRootRoute, createRoute, createRouter, RouterProvider } from "@tanstack/react-router"
import { afterEach, beforeEach, expect, test, vi } from "vitest"
import { DashboardLayout } from "./dashboard-layout"

const session = vi.hoisted(() => ({ current: { data: null as unknown, isPending: true } }))
vi.mock("@/lib/service/auth", () => ({ authClient: { useSession: () => session.current } }))

beforeEach(() => {
  vi.stubGlobal("matchMedia", (query: string) => ({ media: query, matches: false, addEventListener() {}, removeEventListener() {} }))
})
afterEach(() => {
  cleanup()
  vi.unstubAllGlobals()
})

async function openDashboard() {
  const root = createRootRoute()
  const dashboard = createRoute({ getParentRoute: () => root, path: "/dashboard", component: DashboardLayout })
  const child = createRoute({ getParentRoute: () => dashboard, path: "/", component: () => <p>child page</p> })
  const login = createRoute({ getParentRoute: () => root, path: "/login", component: () => <p>login page</p> })
  const router = createRouter({ routeTree: root.addChildren([dashboard.addChildren([child]), login]), history: createMemoryHistory({ initialEntries: ["/dashboard"] }) })
  render(<RouterProvider router={router} />)
  await router.load()
  return router
}

test.each([
  ["pending", { data: null, isPending: true }, "...", "/dashboard"],
  ["signed in", { data: { user: { name: "P", email: "p@x" } }, isPending: false }, "child page", "/dashboard"],
  ["signed out", { data: null, isPending: false }, "login page", "/login"],
])("%s: shows %j", async (_, state, text, path) => {
  session.current = state
  const router = await openDashboard()
  expect(await screen.findByText(text)).toBeInTheDocument()
  expect(router.state.location.pathname).toBe(path)
  // The sidebar and its site link belong to the signed-in frame only.
  expect(screen.queryByText("VELMORA") !== null).toBe(text === "child page")
})
