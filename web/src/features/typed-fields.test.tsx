// The forms' fields driven by real key presses and clicks: the form library reads a field's
// value differently when it comes from typing than when a test sets it in code.
import "@testing-library/jest-dom/vitest"
import { QueryClientProvider } from "@tanstack/react-query"
import { cleanup, render, screen, waitFor } from "@testing-library/react"
import userEvent, { type UserEvent } from "@testing-library/user-event"
import { afterEach, describe, expect, test, vi } from "vitest"

import { NetClientDialog } from "@/features/admin/net-client-dialog"
import { assignLocation } from "@/features/billing/checkout"
import { DepositDialog } from "@/features/billing/deposit-dialog"
import { formatVnd } from "@/lib/money"
import { queryClient } from "@/lib/service/query-client"
import { installFakeBridge, json, type FakeBridge } from "@/lib/service/testing"

vi.mock("@/features/billing/checkout", async (original) => ({
  ...(await original<typeof import("@/features/billing/checkout")>()),
  assignLocation: vi.fn(),
}))

let bridge: FakeBridge
afterEach(() => {
  cleanup()
  bridge?.uninstall()
  queryClient.clear()
  vi.mocked(assignLocation).mockClear()
})

function serve() {
  bridge = installFakeBridge((request) => {
    const path = new URL(request.url).pathname
    if (path === "/rpc/billing/submitDeposit") return json(200, { json: { checkoutUrl: "https://pay.example/checkout/1" } })
    if (path === "/rpc/admin/netclientCreate") return json(200, { json: null })
    if (path === "/rpc/admin/netclientList") return json(200, { json: [] })
    return json(404, undefined)
  })
}

const sent = (procedure: string) =>
  bridge.requests.filter((r) => r.url.endsWith(`/rpc/${procedure}`)).map((r) => JSON.parse(r.body!).json)

const AMOUNT = "Chọn số tiền cần nạp"
const quick = (amount: number) => screen.getByRole("button", { name: formatVnd(amount) })
const shaded = () => screen.queryAllByRole("button", { pressed: true }).map((button) => button.textContent)
const emptyByKeys = "{Control>}a{/Control}{Backspace}"

const PUBLIC_IP = "Public IP"
const RECORD = { name: "pc-1", mac: "AA:BB", lanIP: "10.0.0.2", publicIP: "203.0.113.5", enable: true }

interface Row {
  name: string
  form: "deposit" | "net client"
  /** What the player does, starting with the field focused. */
  steps: (user: UserEvent) => Promise<void>
  text: string
  /** Where the caret stands after the steps. */
  caret?: number
  /** The quick amounts shaded (deposit only). */
  shaded?: string[]
  canSubmit: boolean
  /** What Enter in the field sends; null: nothing. */
  sends: unknown
}

const ROWS: Row[] = [
  {
    name: "select-all and Backspace empty the amount",
    form: "deposit",
    steps: async (user) => {
      await user.click(quick(200000))
      await user.click(screen.getByLabelText(AMOUNT))
      await user.keyboard(emptyByKeys)
    },
    text: "",
    shaded: [],
    canSubmit: false,
    sends: null,
  },
  {
    name: "Backspace digit by digit empties the amount",
    form: "deposit",
    steps: async (user) => {
      await user.click(quick(200000))
      await user.click(screen.getByLabelText(AMOUNT))
      // The caret stands before the suffix; the separator is stepped over, not deleted.
      for (let digit = 0; digit < 6; digit++) await user.keyboard("{Backspace}")
    },
    text: "",
    shaded: [],
    canSubmit: false,
    sends: null,
  },
  {
    name: "an amount typed after emptying is the amount sent",
    form: "deposit",
    steps: async (user) => {
      await user.keyboard(emptyByKeys)
      await user.keyboard("75000")
    },
    text: "75.000 đ",
    shaded: [],
    canSubmit: true,
    sends: { amount: 75000 },
  },
  {
    name: "the X button sets 0",
    form: "deposit",
    steps: async (user) => {
      await user.click(quick(200000))
      await user.click(screen.getByRole("button", { name: "Clear" }))
    },
    text: "0 đ",
    shaded: [],
    canSubmit: false,
    sends: null,
  },
  {
    name: "a quick amount after emptying is the amount sent",
    form: "deposit",
    steps: async (user) => {
      await user.keyboard(emptyByKeys)
      await user.click(quick(100000))
    },
    text: "100.000 đ",
    shaded: [formatVnd(100000)],
    canSubmit: true,
    sends: { amount: 100000 },
  },
  ...[
    ["End", "{End}"],
    ["Control+End", "{Control>}{End}{/Control}"],
    ["a selection collapsed at its end", "{Control>}a{/Control}{ArrowRight}"],
  ].map(([way, keys]): Row => ({
    name: `after ${way} a digit goes in before the suffix`,
    form: "deposit",
    steps: (user) => user.keyboard(`${keys}9`),
    text: "500.009 đ",
    caret: 7,
    shaded: [],
    canSubmit: true,
    sends: { amount: 500009 },
  })),
  {
    name: "a caret moved into the suffix is brought back before it",
    form: "deposit",
    steps: async () => {
      const field = screen.getByLabelText<HTMLInputElement>(AMOUNT)
      field.setSelectionRange(8, 8)
      document.dispatchEvent(new Event("selectionchange"))
    },
    text: "50.000 đ",
    caret: 6,
    shaded: [formatVnd(50000)],
    canSubmit: true,
    sends: { amount: 50000 },
  },
  {
    name: "the largest exact amount is kept, and a digit more is refused",
    form: "deposit",
    steps: async (user) => {
      await user.keyboard(emptyByKeys)
      await user.keyboard("90071992547409919")
    },
    text: "9.007.199.254.740.991 đ",
    shaded: [],
    canSubmit: true,
    sends: { amount: 9007199254740991 },
  },
  {
    name: "a digit that would take the amount past exact is refused, the field keeping what it had",
    form: "deposit",
    steps: async (user) => {
      await user.keyboard(emptyByKeys)
      await user.keyboard("9007199254740993")
    },
    text: "900.719.925.474.099 đ",
    shaded: [],
    canSubmit: true,
    sends: { amount: 900719925474099 },
  },
  {
    name: "a pasted number longer than exact is refused whole",
    form: "deposit",
    steps: async (user) => {
      await user.keyboard("{Control>}a{/Control}")
      await user.paste("9".repeat(23))
    },
    text: "50.000 đ",
    shaded: [formatVnd(50000)],
    canSubmit: true,
    sends: { amount: 50000 },
  },
  {
    name: "a decimal that the amount cannot carry is refused",
    form: "deposit",
    steps: async (user) => {
      await user.keyboard(emptyByKeys)
      await user.keyboard("9007199254740990,5")
    },
    text: "9.007.199.254.740.990, đ",
    shaded: [],
    canSubmit: true,
    sends: { amount: 9007199254740990 },
  },
  {
    name: "an emptied text field is sent empty, not as its start value",
    form: "net client",
    steps: async (user) => {
      await user.click(screen.getByLabelText(PUBLIC_IP))
      await user.keyboard(emptyByKeys)
    },
    text: "",
    canSubmit: true,
    sends: { ...RECORD, publicIP: "" },
  },
]

async function openForm(user: UserEvent, form: Row["form"]) {
  render(
    <QueryClientProvider client={queryClient}>
      {form === "deposit" ? <DepositDialog /> : <NetClientDialog data={RECORD} onClose={() => {}} />}
    </QueryClientProvider>,
  )
  if (form === "deposit") await user.click(screen.getByRole("button", { name: "Nạp tiền" }))
  const field = screen.getByLabelText(form === "deposit" ? AMOUNT : PUBLIC_IP)
  const submit = () => screen.getByRole("button", { name: form === "deposit" ? "Thanh toán" : "Confirm" })
  return { field, submit, procedure: form === "deposit" ? "billing/submitDeposit" : "admin/netclientCreate" }
}

describe("fields typed by keys", () => {
  test.each(ROWS)("$form: $name", async (row) => {
    serve()
    const user = userEvent.setup()
    const { field, submit, procedure } = await openForm(user, row.form)
    await row.steps(user)

    expect(field).toHaveValue(row.text)
    if (row.caret !== undefined) expect(field).toHaveProperty("selectionStart", row.caret)
    if (row.shaded) expect(shaded()).toEqual(row.shaded)
    expect(submit()).toHaveProperty("disabled", !row.canSubmit)

    await user.click(field)
    await user.keyboard("{Enter}")
    if (row.sends !== null) {
      await waitFor(() => expect(sent(procedure)).toEqual([row.sends]))
      return
    }
    // An order that Enter wrongly placed would go out before the one placed next.
    await user.click(quick(500000))
    await user.click(field)
    await user.keyboard("{Enter}")
    await waitFor(() => expect(sent(procedure)).toHaveLength(1))
    expect(sent(procedure)).toEqual([{ amount: 500000 }])
    await waitFor(() => expect(assignLocation).toHaveBeenCalledTimes(1))
  })
})
