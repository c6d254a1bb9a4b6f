import "@testing-library/jest-dom/vitest"
import { QueryClientProvider } from "@tanstack/react-query"
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react"
import userEvent, { type UserEvent } from "@testing-library/user-event"
import { afterEach, describe, expect, test, vi } from "vitest"

import { HeaderBar } from "@/components/header-bar"
import { formatVnd } from "@/lib/money"
import { queryClient } from "@/lib/service/query-client"
import { installFakeBridge, json, type FakeBridge } from "@/lib/service/testing"
import { BalanceWidget } from "./balance-widget"
import { assignLocation, checkoutTarget } from "./checkout"
import { staysExact } from "./money-input"

vi.mock("./checkout", async (original) => ({ ...(await original<typeof import("./checkout")>()), assignLocation: vi.fn() }))

let bridge: FakeBridge | undefined
afterEach(() => {
  cleanup()
  bridge?.uninstall()
  queryClient.clear()
  vi.mocked(assignLocation).mockClear()
})

function serve(balance: number, matching: unknown, checkoutUrl: string | null = "https://pay.example/checkout/1") {
  bridge = installFakeBridge((request) => {
    const path = new URL(request.url).pathname
    if (path === "/rpc/billing/billingAccount") return json(200, { json: { balance } })
    if (path === "/rpc/matching/getCurrent") return json(200, { json: matching })
    // No address: the service refuses the order.
    if (path === "/rpc/billing/submitDeposit") return checkoutUrl === null ? json(500, { json: { defined: false, code: "INTERNAL_SERVER_ERROR", status: 500, message: "boom" } }) : json(200, { json: { checkoutUrl } })
    return json(404, undefined)
  })
}

const orders = () => bridge!.requests.filter((r) => r.url.endsWith("/submitDeposit")).map((r) => JSON.parse(r.body!).json.amount)
const deposits = () => orders().length
/** Places one more order of `amount` once the page is back from the history, and waits until it has gone out. */
async function orderAgain(amount: number) {
  act(() => void window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true })))
  fireEvent.click(screen.getByRole("button", { name: formatVnd(amount) }))
  fireEvent.click(screen.getByRole("button", { name: "Thanh toán" }))
  await waitFor(() => expect(orders().at(-1)).toBe(amount))
}
const widget = () => render(<QueryClientProvider client={queryClient}>{<BalanceWidget />}</QueryClientProvider>)
const using = (usingBalance: number) => ({ state: "using", context: { match: { publicIP: "h" }, using: { usingBalance, usingMinutes: 3 } } })

describe("shown balance", () => {
  test.each([
    ["less the session's usage", 150000, using(20000), 130000],
    ["without a session", 150000, null, 150000],
    ["with a session that has no usage yet", 150000, { state: "finding", context: {} }, 150000],
    ["below zero when the usage is larger", 15000, using(20000), -5000],
    ["whole once the session has ended", 250000, { ...using(5833), state: "final" }, 250000],
    ["whole while the session is only being paired", 250000, { ...using(5833), state: "pairing" }, 250000],
  ])("is the balance %s", async (_, balance, matching, shown) => {
    serve(balance, matching)
    widget()
    await waitFor(() => expect(queryClient.getQueryState([["matching", "getCurrent"], { type: "query" }])?.status).toBe("success"))
    expect(await screen.findByRole("button", { name: formatVnd(shown) })).toBeInTheDocument()
  })
})

describe("checkout address", () => {
  test.each([
    ["https://pay.example/checkout/ORD-1", "https://pay.example/checkout/ORD-1"],
    ["http://127.0.0.1:8787/checkout/ORD-1", "http://127.0.0.1:8787/checkout/ORD-1"],
    ["HTTPS://PAY.EXAMPLE/x", "https://pay.example/x"],
    ["javascript:alert(1)", null],
    ["  JavaScript:alert(1)", null],
    ["java\nscript:alert(1)", null],
    ["data:text/html,<script>1</script>", null],
    ["velmora://localhost/paymentReturn/1", null],
    ["file:///etc/passwd", null],
    ["/paymentReturn/1", null],
    ["", null],
    [undefined, null],
  ])("%j leaves for %j", (url, target) => {
    expect(checkoutTarget(url)).toBe(target)
  })

  async function pay(checkoutUrl: string) {
    serve(150000, null, checkoutUrl)
    widget()
    fireEvent.click(await screen.findByRole("button", { name: "Nạp tiền" }))
    fireEvent.click(await screen.findByRole("button", { name: formatVnd(200000) }))
    fireEvent.click(screen.getByRole("button", { name: "Thanh toán" }))
    await waitFor(() => expect(deposits()).toBe(1))
    const sent = bridge!.requests.find((r) => r.url.endsWith("/submitDeposit"))!
    expect(JSON.parse(sent.body!)).toEqual({ json: { amount: 200000 } })
  }

  test("a web address sends the window there, and the dialog stays busy while it leaves", async () => {
    await pay("https://pay.example/checkout/ORD-9")
    await waitFor(() => expect(assignLocation).toHaveBeenCalledWith("https://pay.example/checkout/ORD-9"))
    const busy = screen.getByRole("button", { name: "Đang tiến hành thanh toán" })
    expect(busy).toBeDisabled()
    expect(screen.getByRole("button", { name: "Hủy bỏ" })).toBeDisabled()
    fireEvent.submit(busy.closest("form") ?? screen.getByLabelText("Chọn số tiền cần nạp").closest("form")!)
    // An order that submit wrongly placed would go out before the next one.
    await orderAgain(100000)
    expect(orders()).toEqual([200000, 100000])
  })

  test("a page brought back from the history after leaving can pay again", async () => {
    await pay("https://pay.example/checkout/ORD-7")
    await waitFor(() => expect(assignLocation).toHaveBeenCalledTimes(1))
    act(() => void window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true })))
    expect(screen.getByRole("button", { name: "Thanh toán" })).toBeEnabled()
    fireEvent.click(screen.getByRole("button", { name: "Thanh toán" }))
    await waitFor(() => expect(assignLocation).toHaveBeenCalledTimes(2))
    expect(deposits()).toBe(2)
  })

  test("a javascript: answer is a failed deposit: the dialog stays open with its amount", async () => {
    await pay("javascript:window.__left=1")
    await waitFor(() => expect(screen.getByRole("button", { name: "Thanh toán" })).toBeEnabled())
    expect(assignLocation).not.toHaveBeenCalled()
    expect(screen.getByRole("dialog")).toBeInTheDocument()
    expect(screen.getByLabelText("Chọn số tiền cần nạp")).toHaveValue("200.000 đ")
  })
})

describe("exact amounts", () => {
  test.each([
    ["", true],
    ["-", true],
    ["5.", true],
    ["9007199254740991", true],
    ["-9007199254740991", true],
    ["9007199254740992", false],
    ["-9007199254740992", false],
    ["0.1", true],
    ["1.50", true],
    ["0.30000000000000004", true],
    ["1.23456789012345678", false],
    ["9007199254740990.5", false],
    ["4503599627370495.5", true],
  ])("%j is kept: %s", (value, kept) => {
    expect(staysExact({ value })).toBe(kept)
  })
})

describe("deposit dialog", () => {
  async function opened() {
    serve(150000, null)
    widget()
    fireEvent.click(await screen.findByRole("button", { name: "Nạp tiền" }))
    return screen.getByLabelText("Chọn số tiền cần nạp")
  }
  const quick = (amount: number) => screen.getByRole("button", { name: formatVnd(amount) })
  const payButton = () => screen.getByRole("button", { name: "Thanh toán" })

  test("starts at 50000 and shades the quick amount the field holds, pressed or typed", async () => {
    const field = await opened()
    expect(field).toHaveValue("50.000 đ")
    expect(quick(50000)).toHaveAttribute("aria-pressed", "true")
    fireEvent.click(quick(200000))
    expect(field).toHaveValue("200.000 đ")
    expect(quick(200000)).toHaveAttribute("aria-pressed", "true")
    expect(quick(50000)).toHaveAttribute("aria-pressed", "false")
    fireEvent.change(field, { target: { value: "500000" } })
    expect(quick(500000)).toHaveAttribute("aria-pressed", "true")
  })

  test.each([
    ["the clear button", () => fireEvent.click(screen.getByRole("button", { name: "Clear" })), "0 đ"],
    ["an emptied field", () => fireEvent.change(screen.getByLabelText("Chọn số tiền cần nạp"), { target: { value: "" } }), ""],
  ])("%s disables paying, and Enter sends nothing", async (_, act, shown) => {
    const field = await opened()
    act()
    expect(field).toHaveValue(shown)
    expect(payButton()).toBeDisabled()
    fireEvent.submit(field.closest("form")!)
    // An order that Enter wrongly placed would go out before this one.
    fireEvent.click(quick(100000))
    fireEvent.click(payButton())
    await waitFor(() => expect(deposits()).toBeGreaterThan(0))
    expect(orders()).toEqual([100000])
  })

  test("keeps its amount when closed and opened again", async () => {
    await opened()
    fireEvent.click(quick(1000000))
    fireEvent.click(screen.getByRole("button", { name: "Hủy bỏ" }))
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull())
    fireEvent.click(screen.getByRole("button", { name: "Nạp tiền" }))
    expect(screen.getByLabelText("Chọn số tiền cần nạp")).toHaveValue("1.000.000 đ")
  })
})


describe("deposit request", () => {
  async function openedWith(checkoutUrl: string | null) {
    serve(150000, null, checkoutUrl)
    widget()
    fireEvent.click(await screen.findByRole("button", { name: "Nạp tiền" }))
    fireEvent.click(screen.getByRole("button", { name: formatVnd(500000) }))
    return screen.getByRole("button", { name: "Thanh toán" })
  }

  test("two quick presses place one order", async () => {
    const pay = await openedWith("https://pay.example/checkout/ORD-2")
    fireEvent.click(pay)
    fireEvent.click(pay)
    await waitFor(() => expect(assignLocation).toHaveBeenCalledTimes(1))
    // A second order from the second press would go out before this one.
    await orderAgain(100000)
    expect(orders()).toEqual([500000, 100000])
  })

  test("a refused order keeps the dialog, its amount and its buttons", async () => {
    const pay = await openedWith(null)
    fireEvent.click(pay)
    await waitFor(() => expect(deposits()).toBe(1))
    await waitFor(() => expect(screen.getByRole("button", { name: "Thanh toán" })).toBeEnabled())
    expect(screen.getByRole("button", { name: "Hủy bỏ" })).toBeEnabled()
    expect(screen.getByLabelText("Chọn số tiền cần nạp")).toHaveValue("500.000 đ")
    expect(assignLocation).not.toHaveBeenCalled()
  })
})

describe("while the order is placed", () => {
  /** The order request waits for the test: `answer` lets it go with an address or a refusal. */
  async function placing() {
    let answer: (checkoutUrl: string | null) => void = () => {}
    const held = new Promise<string | null>((resolve) => (answer = resolve))
    bridge = installFakeBridge(async (request) => {
      const path = new URL(request.url).pathname
      if (path === "/rpc/billing/billingAccount") return json(200, { json: { balance: 150000 } })
      if (path === "/rpc/matching/getCurrent") return json(200, { json: null })
      if (path === "/rpc/billing/submitDeposit") {
        const checkoutUrl = await held
        return checkoutUrl === null ? json(500, { json: { defined: false, code: "INTERNAL_SERVER_ERROR", status: 500, message: "boom" } }) : json(200, { json: { checkoutUrl } })
      }
      return json(404, undefined)
    })
    widget()
    const user = userEvent.setup()
    await user.click(await screen.findByRole("button", { name: "Nạp tiền" }))
    await user.click(screen.getByRole("button", { name: formatVnd(100000) }))
    await user.click(screen.getByLabelText("Chọn số tiền cần nạp"))
    await user.keyboard("{Enter}")
    await waitFor(() => expect(deposits()).toBe(1))
    return { user, answer }
  }

  const CLOSES: [string, (user: UserEvent) => Promise<void>][] = [
    ["Escape", (user) => user.keyboard("{Escape}")],
    ["the close control", (user) => user.click(screen.getByRole("button", { name: "Close" }))],
    ["a click outside", (user) => user.click(document.querySelector<HTMLElement>("[data-slot=dialog-overlay]")!)],
    ["Hủy bỏ", (user) => user.click(screen.getByRole("button", { name: "Hủy bỏ" }))],
  ]

  test.each(CLOSES)("%s leaves the dialog open, and the window leaves from it", async (_, close) => {
    const { user, answer } = await placing()
    await close(user)
    expect(screen.getByRole("dialog")).toBeInTheDocument()
    answer("https://pay.example/checkout/ORD-5")
    await waitFor(() => expect(assignLocation).toHaveBeenCalledWith("https://pay.example/checkout/ORD-5"))
    expect(screen.getByRole("dialog")).toBeInTheDocument()
  })

  test.each(CLOSES.slice(0, 3))("once a refused order has ended, %s closes the dialog again", async (_, close) => {
    const { user, answer } = await placing()
    answer(null)
    await waitFor(() => expect(screen.getByRole("button", { name: "Hủy bỏ" })).toBeEnabled())
    await close(user)
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull())
    expect(assignLocation).not.toHaveBeenCalled()
  })
})

test("the header's icon buttons are named for assistive technology, and show only their icons", async () => {
  serve(150000, null)
  render(
    <QueryClientProvider client={queryClient}>
      <HeaderBar title="Trang chủ" />
    </QueryClientProvider>,
  )
  for (const name of ["Làm mới", "Thông báo"]) {
    const button = await screen.findByRole("button", { name })
    expect(button).toHaveTextContent(/^$/)
    expect(button.querySelector("svg")).not.toBeNull()
  }
})

describe("refresh balance", () => {
  test("updates the order, then reads the session, then the balance; stays pressable with a 24 px spinner", async () => {
    let release: () => void = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    bridge = installFakeBridge(async (request) => {
      const path = new URL(request.url).pathname
      if (path === "/rpc/billing/updateLatestBillingAccount") {
        await held
        return json(200, { json: null })
      }
      if (path === "/rpc/billing/billingAccount") return json(200, { json: { balance: 1000 } })
      if (path === "/rpc/matching/getCurrent") return json(200, { json: null })
      return json(404, undefined)
    })
    widget()
    await screen.findByRole("button", { name: formatVnd(1000) })
    const reads = () => bridge!.requests.map((r) => new URL(r.url).pathname.split("/").pop()).slice(2)
    const refresh = screen.getAllByRole("button").at(-1)!
    fireEvent.click(refresh)
    await waitFor(() => expect(reads()).toEqual(["updateLatestBillingAccount"]))
    expect(refresh).toBeEnabled()
    const spinner = refresh.querySelector("svg.animate-spin")!
    expect(spinner.getAttribute("width")).toBe("24")
    // The kit sizes every icon of a button to 16 px unless it carries a size class of its own.
    expect(spinner.matches("[class*='size-']")).toBe(true)
    fireEvent.click(refresh)
    release()
    await waitFor(() => expect(reads().filter((name) => name === "billingAccount")).toHaveLength(2))
    const first = reads().slice(0, 4)
    expect(first[0]).toBe("updateLatestBillingAccount")
    expect(reads().filter((name) => name === "updateLatestBillingAccount")).toHaveLength(2)
    expect(reads().indexOf("getCurrent")).toBeLessThan(reads().indexOf("billingAccount"))
  })
})
