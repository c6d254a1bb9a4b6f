import "@testing-library/jest-dom/vitest"
import { QueryClientProvider } from "@tanstack/react-query"
import { cleanup, render, screen, waitFor } from "@testing-library/react"
import { createMemoryHistory, createRootRoute, createRoute, createRouter, RouterProvider } from "@tanstack/react-router"
import { afterEach, expect, test } from "vitest"
import { queryClient } from "@/lib/service/query-client"
import { installFakeBridge, json, type FakeBridge } from "@/lib/service/testing"
import { PaymentResultPage } from "./payment-result-page"

let bridge: FakeBridge | undefined
afterEach(() => {
  cleanup()
  bridge?.uninstall()
  queryClient.clear()
})

test.each([
  ["PAID", true],
  ["PENDING", false],
  ["CANCELLED", false],
  [null, false],
])("status %j shows the paid card: %s", async (status, paid) => {
  bridge = installFakeBridge(() => json(200, { json: status === null ? null : { status } }))
  const rootRoute = createRootRoute()
  const page = createRoute({ getParentRoute: () => rootRoute, path: "/paymentReturn/$orderCode", component: PaymentResultPage })
  const router = createRouter({ routeTree: rootRoute.addChildren([page]), history: createMemoryHistory({ initialEntries: ["/paymentReturn/ORD-7"] }) })
  const { container } = render(
    <QueryClientProvider client={queryClient}>
      <RouterProvider router={router} />
    </QueryClientProvider>,
  )
  await waitFor(() => expect(bridge!.requests).toHaveLength(1))
  expect(JSON.parse(bridge!.requests[0].body!)).toEqual({ json: { orderCode: "ORD-7" } })
  if (paid) {
    expect(await screen.findByText("Nạp tiền thành công")).toBeInTheDocument()
    expect(screen.getByRole("link", { name: "Quay lại trang chủ" })).toHaveAttribute("href", "/")
  } else {
    expect(await screen.findByText("...")).toBeInTheDocument()
    expect(container.textContent).toBe("...")
  }
})
