import "@testing-library/jest-dom/vitest"
import { QueryClientProvider } from "@tanstack/react-query"
import { cleanup, render, screen, waitFor } from "@testing-library/react"
import userEvent, { type UserEvent } from "@testing-library/user-event"
import type { ReactNode } from "react"
import { afterEach, describe, expect, test, vi } from "vitest"
import { queryClient } from "@/lib/service/query-client"
import { installFakeBridge, json, type FakeBridge } from "@/lib/service/testing"
import { NetClientListPage } from "./net-client-list-page"

vi.mock("@/features/account/session-guard", () => ({ SessionGuard: ({ children }: { children: ReactNode }) => children }))

let bridge: FakeBridge
afterEach(() => {
  cleanup()
  bridge?.uninstall()
  queryClient.clear()
})

const RECORD = { name: "pc-1", mac: "AA:BB", lanIP: "10.0.0.2", publicIP: "203.0.113.5", enable: true }
const button = (name: string) => screen.getByRole("button", { name })

describe("closing a net-client dialog gives focus back to what opened it", () => {
  test.each<[string, string, (user: UserEvent) => Promise<void>]>([
    ["New, then Escape", "New", (user) => user.keyboard("{Escape}")],
    ["New, then Cancel", "New", (user) => user.click(button("Cancel"))],
    ["New, then the close control", "New", (user) => user.click(button("Close"))],
    ["Edit, then Confirm", "Edit", (user) => user.click(button("Confirm"))],
  ])("%s", async (_, opener, close) => {
    bridge = installFakeBridge((request) => {
      const path = new URL(request.url).pathname
      if (path === "/rpc/admin/netclientList") return json(200, { json: [RECORD] })
      if (path === "/rpc/admin/netclientCreate") return json(200, { json: null })
      return json(404, undefined)
    })
    render(
      <QueryClientProvider client={queryClient}>
        <NetClientListPage />
      </QueryClientProvider>,
    )
    const user = userEvent.setup()
    const trigger = await screen.findByRole("button", { name: opener })
    trigger.focus()
    await user.keyboard("{Enter}")
    await screen.findByRole("dialog")
    await close(user)
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull())
    await waitFor(() => expect(trigger).toHaveFocus())
  })
})
