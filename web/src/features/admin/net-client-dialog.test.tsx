import "@testing-library/jest-dom/vitest"
import { QueryClientProvider, useQuery } from "@tanstack/react-query"
import { cleanup, render, screen, waitFor } from "@testing-library/react"
import userEvent from "@testing-library/user-event"
import { toast } from "sonner"
import { afterEach, describe, expect, test, vi } from "vitest"
import type { NetClient } from "@/lib/service/contract"
import { queryClient } from "@/lib/service/query-client"
import { orpc } from "@/lib/service/rpc"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "@/lib/service/testing"
import { NetClientDialog } from "./net-client-dialog"

vi.mock("sonner", () => ({ toast: Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() }) }))

let bridge: FakeBridge
afterEach(() => {
  cleanup()
  bridge?.uninstall()
  queryClient.clear()
  vi.clearAllMocks()
})

/** Answers that the test releases one at a time, by procedure. */
function serveHeld() {
  const held: Record<string, ((answer: FakeAnswer) => void)[]> = {}
  bridge = installFakeBridge((request) => {
    const procedure = new URL(request.url).pathname.split("/").pop()!
    return new Promise<FakeAnswer>((resolve) => (held[procedure] ??= []).push(resolve))
  })
  return {
    async release(procedure: string, answer: FakeAnswer) {
      await waitFor(() => expect(held[procedure]?.length).toBeGreaterThan(0))
      held[procedure].shift()!(answer)
    },
  }
}

const created = () => bridge.requests.filter((r) => r.url.endsWith("/rpc/admin/netclientCreate")).map((r) => JSON.parse(r.body!).json)
const listReads = () => bridge.requests.filter((r) => r.url.endsWith("/rpc/admin/netclientList")).length

function List() {
  useQuery(orpc.admin.netclientList.queryOptions())
  return null
}

function open(data?: NetClient) {
  const onClose = vi.fn()
  render(
    <QueryClientProvider client={queryClient}>
      <List />
      <NetClientDialog data={data} onClose={onClose} />
    </QueryClientProvider>,
  )
  return onClose
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement

describe("NetClientDialog", () => {
  test.each([
    { name: "create, untouched", data: undefined, title: "Create NetClient", body: { name: "", mac: "", lanIP: "", publicIP: "", enable: true } },
    {
      name: "edit a record without publicIP or enable",
      data: { name: "pc-1", mac: "AA:BB", lanIP: "10.0.0.2" } as NetClient,
      title: "Edit NetClient",
      body: { name: "pc-1", mac: "AA:BB", lanIP: "10.0.0.2", publicIP: "", enable: true },
    },
  ])("$name sends its start values", async ({ data, title, body }) => {
    const service = serveHeld()
    const onClose = open(data)
    expect(screen.getByRole("dialog", { name: title })).toBeInTheDocument()
    await userEvent.click(screen.getByRole("button", { name: "Confirm" }))
    await service.release("netclientCreate", json(200, { json: body }))
    await waitFor(() => expect(created()).toEqual([body]))
    expect(onClose).not.toHaveBeenCalled()
  })

  test("is busy from the submit until the list has been read again, and only then closes", async () => {
    const service = serveHeld()
    // Spares the test the three retries of the failed read below; the outcome is the same.
    queryClient.setQueryDefaults(orpc.admin.netclientList.queryKey(), { retry: false })
    const onClose = open()
    await service.release("netclientList", json(200, { json: [] }))
    const user = userEvent.setup()
    await user.type(field("Name"), "pc-9")
    await user.click(screen.getByRole("switch"))
    await user.click(screen.getByRole("button", { name: "Confirm" }))

    const [cancel, confirm] = [screen.getByRole("button", { name: "Cancel" }), screen.getByRole("button", { name: "" })]
    expect([cancel, confirm].map((button) => (button as HTMLButtonElement).disabled)).toEqual([true, true])
    await user.type(field("Name"), "{Enter}")
    await user.keyboard("{Escape}")
    await user.click(screen.getByRole("button", { name: "Close" }))

    await service.release("netclientCreate", json(200, { json: null }))
    await waitFor(() => expect(listReads()).toBe(2))
    expect(onClose).not.toHaveBeenCalled()
    await service.release("netclientList", json(500, undefined))
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1))
    expect(created()).toEqual([{ name: "pc-9", mac: "", lanIP: "", publicIP: "", enable: false }])
  })

  test("a failed call shows its message and goes back to idle with the values kept", async () => {
    const service = serveHeld()
    const onClose = open()
    const user = userEvent.setup()
    await user.type(field("MAC Address"), "AA:BB")
    await user.click(screen.getByRole("button", { name: "Confirm" }))
    await service.release("netclientCreate", json(409, { json: { defined: true, code: "CONFLICT", status: 409, message: "MAC đã tồn tại", data: null } }))
    await waitFor(() => expect(screen.getByRole("button", { name: "Confirm" })).toBeEnabled())
    expect(vi.mocked(toast.error).mock.calls).toEqual([["MAC đã tồn tại"]])
    expect(field("MAC Address").value).toBe("AA:BB")
    expect(onClose).not.toHaveBeenCalled()
    await user.click(screen.getByRole("button", { name: "Cancel" }))
    expect(onClose).toHaveBeenCalledTimes(1)
  })
})
