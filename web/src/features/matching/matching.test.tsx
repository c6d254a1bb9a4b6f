import "@testing-library/jest-dom/vitest"
import { QueryClientProvider } from "@tanstack/react-query"
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react"
import { afterEach, describe, expect, test, vi } from "vitest"

import { queryClient } from "@/lib/service/query-client"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "@/lib/service/testing"
import { drawPin } from "./pin"
import { MatchingPanel } from "./matching-panel"
import { FindingStep, RegisterPcStep } from "./steps"

const navigate = vi.hoisted(() => vi.fn())
vi.mock("@tanstack/react-router", async (original) => ({ ...(await original<object>()), useNavigate: () => navigate }))

let bridge: FakeBridge | undefined
afterEach(() => {
  cleanup()
  bridge?.uninstall()
  queryClient.clear()
  vi.restoreAllMocks()
  navigate.mockClear()
})

function serve(answers: Record<string, () => FakeAnswer>) {
  bridge = installFakeBridge((request) => {
    const answer = answers[new URL(request.url).pathname]
    return answer ? answer() : json(404, undefined)
  })
}

const shown = (ui: React.ReactNode) => render(<QueryClientProvider client={queryClient}>{ui}</QueryClientProvider>)

describe("PIN", () => {
  test("is an integer from 1000 to 9999 over many draws, both ends included", () => {
    const seen = new Set<number>()
    const outside: number[] = []
    for (let i = 0; i < 60000; i++) {
      const pin = drawPin()
      if (!Number.isInteger(pin) || pin < 1000 || pin > 9999) outside.push(pin)
      seen.add(pin)
    }
    expect(outside).toEqual([])
    // 60000 uniform draws leave about 12 of the 9000 values unseen; a narrower range would leave hundreds.
    expect(seen.size).toBeGreaterThan(8900)
    vi.spyOn(Math, "random").mockReturnValueOnce(0).mockReturnValueOnce(0.9999999999)
    expect([drawPin(), drawPin()]).toEqual([1000, 9999])
  })
})

describe("register gate", () => {
  test.each([
    [9999, false],
    [10000, true],
  ])("with a balance of %i the button is enabled: %s", async (balance, open) => {
    serve({ "/rpc/billing/billingAccount": () => json(200, { json: { balance } }) })
    shown(<RegisterPcStep />)
    const note = "Yêu cầu số dư tối thiểu 10,000 VND"
    await waitFor(() => expect(queryClient.getQueryState([["billing", "billingAccount"], { type: "query" }])?.status).toBe("success"))
    expect(screen.getByRole("button", { name: "+ Đăng ký PC mới" }).hasAttribute("disabled")).toBe(!open)
    expect(screen.queryByText(note) === null).toBe(open)
  })

  test("is closed before the balance arrives, and the press only switches the step", async () => {
    let release!: () => void
    const held = new Promise<void>((settle) => (release = settle))
    bridge = installFakeBridge(async (request) => {
      if (request.url.endsWith("/billingAccount")) await held
      return json(200, { json: { balance: 50000 } })
    })
    shown(<RegisterPcStep />)
    const button = screen.getByRole("button", { name: "+ Đăng ký PC mới" })
    expect(button).toBeDisabled()
    release()
    await waitFor(() => expect(button).toBeEnabled())
    fireEvent.click(button)
    expect(await screen.findByRole("button", { name: "Đăng ký PC" })).toBeInTheDocument()
    expect(bridge!.requests.map((r) => new URL(r.url).pathname)).toEqual(["/rpc/billing/billingAccount"])
  })
})

describe("confirm", () => {
  test("starts the pairing run first, with the same PIN the service gets, then re-reads", async () => {
    serve({
      "/rpc/matching/confirmWaiting": () => json(200, { json: null }),
      "/rpc/matching/getCurrent": () => json(200, { json: null }),
    })
    const invoke = window.__VELMORA_INVOKE__!
    const sent: { command: string; args: Record<string, unknown> }[] = []
    // The pairing run never ends here, as a Moonlight waiting for its PC would not.
    window.__VELMORA_INVOKE__ = (command, args) => {
      sent.push({ command, args })
      return command === "run_moonlight" ? new Promise(() => {}) : invoke(command, args)
    }
    // An observer, so the invalidation after the confirmation really reads again.
    queryClient.getQueryCache().build(queryClient, { queryKey: [["matching", "getCurrent"], { type: "query" }] })
    const reread = vi.spyOn(queryClient, "invalidateQueries")

    shown(<FindingStep matchingState="waitingConfirm" matchingContext={{ match: { publicIP: "10.0.0.7" } }} />)
    fireEvent.click(screen.getByRole("button", { name: "Xác nhận kết nối PC" }))
    await waitFor(() => expect(reread).toHaveBeenCalledWith({ queryKey: [["matching", "getCurrent"], { type: "query" }] }))

    expect(sent[0].command).toBe("run_moonlight")
    const pair = sent[0].args.args as string[]
    expect(pair.slice(0, 3)).toEqual(["pair", "10.0.0.7", "--pin"])
    expect(pair[3]).toMatch(/^[1-9]\d{3}$/)
    const confirmation = bridge!.requests.find((r) => r.url.endsWith("/confirmWaiting"))!
    expect(JSON.parse(confirmation.body!)).toEqual({ json: { pin: Number(pair[3]) } })
  })

  test.each([
    ["no match", {}],
    ["an empty address", { match: { publicIP: "" } }],
  ])("with %s sends nothing", async (_, context) => {
    serve({ "/rpc/matching/cancelWaiting": () => json(200, { json: null }) })
    shown(<FindingStep matchingState="waitingConfirm" matchingContext={context} />)
    fireEvent.click(screen.getByRole("button", { name: "Xác nhận kết nối PC" }))
    // What the press started would reach the bridge before this later request.
    fireEvent.click(screen.getByRole("button", { name: "Hủy bỏ" }))
    const paths = () => bridge!.requests.map((r) => new URL(r.url).pathname)
    await waitFor(() => expect(paths()).toContain("/rpc/matching/cancelWaiting"))
    expect(paths()).toEqual(["/rpc/matching/cancelWaiting"])
    expect(bridge!.commands.map((c) => c.command)).not.toContain("run_moonlight")
  })
})

describe("a failed request", () => {
  test("shows nothing and skips the re-read", async () => {
    let cancels = 0
    serve({ "/rpc/matching/cancelFinding": () => (++cancels === 1 ? json(500, undefined) : json(200, { json: null })) })
    const reread = vi.spyOn(queryClient, "invalidateQueries")
    shown(<FindingStep matchingState="finding" matchingContext={{}} />)
    expect(screen.getByRole("button", { name: "Đang tìm PC..." })).toBeDisabled()
    expect(screen.queryByRole("button", { name: "Xác nhận kết nối PC" })).toBeNull()
    fireEvent.click(screen.getByRole("button", { name: "Hủy bỏ" }))
    await waitFor(() => expect(queryClient.getMutationCache().getAll()[0]?.state.status).toBe("error"))
    expect(screen.getByText("Ước lượng 2 phút")).toBeInTheDocument()
    // A re-read after the failure would come before the one that this second, answered press asks for.
    fireEvent.click(screen.getByRole("button", { name: "Hủy bỏ" }))
    await waitFor(() => expect(reread).toHaveBeenCalled())
    expect(bridge!.requests).toHaveLength(2)
    expect(reread).toHaveBeenCalledTimes(1)
  })
})

describe("MatchingPanel", () => {
  const offer = { match: { publicIP: "10.0.0.5", gpu: "RTX", cpu: "i7", ram: "16", price: 10000 } }
  const REGISTER = "+ Đăng ký PC mới"
  test.each([
    ["no record", () => json(200, { json: null }), REGISTER, false],
    ["finding", () => json(200, { json: { state: "finding", context: {} } }), "Đang tìm PC...", false],
    ["waitingConfirm", () => json(200, { json: { state: "waitingConfirm", context: offer } }), "Xác nhận kết nối PC", false],
    ["pairing", () => json(200, { json: { state: "pairing", context: offer } }), "Bạn vui lòng chờ một chút, tiến trình đang xử lý", false],
    ["final", () => json(200, { json: { state: "final", context: offer } }), REGISTER, false],
    ["using", () => json(200, { json: { state: "using", context: offer } }), null, true],
    ["an unknown state", () => json(200, { json: { state: "parked", context: {} } }), null, false],
  ])("with %s shows %j", async (_, record, text, toUsing) => {
    serve({ "/rpc/matching/getCurrent": record, "/rpc/billing/billingAccount": () => json(200, { json: { balance: 50000 } }) })
    const { container } = shown(<MatchingPanel />)
    await waitFor(() => expect(queryClient.getQueryState([["matching", "getCurrent"], { type: "query" }])?.status).toBe("success"))
    if (text === null) expect(container).toBeEmptyDOMElement()
    else expect(await screen.findByText(text)).toBeInTheDocument()
    expect(navigate.mock.calls).toEqual(toUsing ? expect.arrayContaining([[{ to: "/using" }]]) : [])
  })

  test("shows nothing while the record cannot be read", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true })
    try {
      serve({ "/rpc/matching/getCurrent": () => json(500, { json: { defined: false, code: "INTERNAL_SERVER_ERROR", status: 500, message: "down" } }) })
      const { container } = shown(<MatchingPanel />)
      await vi.advanceTimersByTimeAsync(8000)
      await waitFor(() => expect(queryClient.getQueryState([["matching", "getCurrent"], { type: "query" }])?.status).toBe("error"))
      expect(container).toBeEmptyDOMElement()
      expect(navigate).not.toHaveBeenCalled()
    } finally {
      vi.useRealTimers()
    }
  })
})
