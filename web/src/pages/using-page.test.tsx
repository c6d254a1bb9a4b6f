import "@testing-library/jest-dom/vitest"
import { focusManager, QueryClientProvider } from "@tanstack/react-query"
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react"
import { afterEach, describe, expect, test, vi } from "vitest"
import { queryClient } from "@/lib/service/query-client"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "@/lib/service/testing"
import { formatUsingTime, UsingPage } from "./using-page"

const navigate = vi.hoisted(() => vi.fn())
vi.mock("@tanstack/react-router", async (original) => ({ ...(await original<object>()), useNavigate: () => navigate }))

let bridge: FakeBridge | undefined
afterEach(() => {
  cleanup()
  bridge?.uninstall()
  queryClient.clear()
  navigate.mockClear()
  focusManager.setFocused(undefined)
})

test.each([
  [0, "00:00"],
  [9, "00:09"],
  [10, "00:10"],
  [59, "00:59"],
  [60, "01:00"],
  [65, "01:05"],
  [61.5, "01:01"],
  [599, "09:59"],
  [600, "10:00"],
  [610, "10:10"],
  [660, "11:00"],
  [6000, "100:00"],
])("%d minutes show as %s", (minutes, shown) => {
  expect(formatUsingTime(minutes)).toBe(shown)
})

describe("UsingPage", () => {
  function open(record: unknown, stop: () => FakeAnswer = () => json(200, { json: null })) {
    bridge = installFakeBridge((request) => {
      const path = new URL(request.url).pathname
      if (path === "/rpc/matching/getCurrent") return json(200, { json: record })
      if (path === "/rpc/matching/stopUsing") return stop()
      if (path === "/rpc/billing/billingAccount") return json(200, { json: { balance: 0 } })
      return json(404, undefined)
    })
    // Moonlight ends at once, having streamed.
    const transport = window.__VELMORA_INVOKE__!
    window.__VELMORA_INVOKE__ = (command, args) => (command === "run_moonlight" ? (bridge!.commands.push({ command, args }), Promise.resolve("")) : transport(command, args))
    render(
      <QueryClientProvider client={queryClient}>
        <UsingPage />
      </QueryClientProvider>,
    )
  }
  const reads = () => bridge!.requests.filter((r) => r.url.endsWith("/matching/getCurrent")).length
  const using = (publicIP?: string) => ({ state: "using", context: { match: { publicIP, gpu: "RTX", cpu: "i7", ram: "16", price: 10000 }, using: { usingMinutes: 65 } } })

  test.each([
    ["no record", null],
    ["an ended session", { ...using("10.0.0.5"), state: "final" }],
    ["a session still pairing", { ...using("10.0.0.5"), state: "pairing" }],
  ])("with %s sends the player back to the dashboard", async (_, record) => {
    open(record)
    await waitFor(() => expect(navigate).toHaveBeenCalledWith({ to: "/dashboard" }))
  })

  test("a running session stays, with its time", async () => {
    open(using("10.0.0.5"))
    expect(await screen.findByText(/01:05/)).toBeInTheDocument()
    expect(navigate).not.toHaveBeenCalled()
  })

  test("connecting without a host starts nothing", async () => {
    open(using(undefined))
    fireEvent.click(await screen.findByRole("button", { name: "Truy cập PC" }))
    // A stream started by the press would be asked for before this later request.
    fireEvent.click(screen.getByRole("button", { name: "Kết thúc (Tắt máy)" }))
    await waitFor(() => expect(bridge!.requests.some((r) => r.url.endsWith("/matching/stopUsing"))).toBe(true))
    expect(bridge!.commands.map((c) => c.command)).not.toContain("run_moonlight")
  })

  test("connecting with a host starts the stream to it", async () => {
    open(using("10.0.0.5"))
    fireEvent.click(await screen.findByRole("button", { name: "Truy cập PC" }))
    await waitFor(() => expect(bridge!.commands.find((c) => c.command === "run_moonlight")?.args).toMatchObject({ args: expect.arrayContaining(["10.0.0.5"]) }))
  })

  test("a failed stop shows nothing and reads nothing again", async () => {
    // Unfocused, the page does not poll: every read is one that the page asked for.
    focusManager.setFocused(false)
    let stops = 0
    open(using("10.0.0.5"), () =>
      ++stops === 1 ? json(500, { json: { defined: false, code: "INTERNAL_SERVER_ERROR", status: 500, message: "down" } }) : json(200, { json: null }),
    )
    const stop = await screen.findByRole("button", { name: "Kết thúc (Tắt máy)" })
    fireEvent.click(stop)
    await waitFor(() => expect(queryClient.getMutationCache().getAll()[0]?.state.status).toBe("error"))
    expect(screen.getByRole("button", { name: "Kết thúc (Tắt máy)" })).toBeInTheDocument()
    // A read after the failure would go out before the second stop, whose success asks for one.
    fireEvent.click(stop)
    const calls = () => bridge!.requests.map((r) => new URL(r.url).pathname.split("/").pop())
    const sinceFirstStop = () => calls().slice(calls().indexOf("stopUsing"))
    await waitFor(() => expect(sinceFirstStop().at(-1)).toBe("getCurrent"))
    expect(sinceFirstStop()).toEqual(["stopUsing", "stopUsing", "getCurrent"])
  })

  test("a stop that succeeds reads the record again", async () => {
    open(using("10.0.0.5"))
    fireEvent.click(await screen.findByRole("button", { name: "Kết thúc (Tắt máy)" }))
    await waitFor(() => expect(reads()).toBe(2))
  })
})
