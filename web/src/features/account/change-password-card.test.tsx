import "@testing-library/jest-dom/vitest"
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react"
import userEvent from "@testing-library/user-event"
import { toast } from "sonner"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "@/lib/service/testing"
import { ChangePasswordCard } from "./change-password-card"

vi.mock("sonner", () => ({ toast: Object.assign(vi.fn(), { success: vi.fn(), error: vi.fn() }) }))

const LABELS = ["Mật khẩu hiện tại", "Mật khẩu mới", "Xác nhận mật khẩu mới"] as const
const SUBMIT = { name: "Thay đổi mật khẩu" }

let bridge: FakeBridge
let changeAnswer: () => FakeAnswer | Promise<FakeAnswer>

beforeEach(() => {
  changeAnswer = () => json(200, { token: null, user: {} })
  bridge = installFakeBridge((request) => (request.url.endsWith("/change-password") ? changeAnswer() : json(200, null)))
})

afterEach(() => {
  cleanup()
  bridge.uninstall()
  vi.clearAllMocks()
})

const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement
const values = () => LABELS.map((label) => input(label).value)
const changes = () => bridge.requests.filter((r) => r.url.endsWith("/api/auth/change-password")).map((r) => JSON.parse(r.body!))
const shownMessages = () => [...document.querySelectorAll('[data-slot="form-message"]')].map((p) => p.textContent)

async function fillAndSubmit(typed: readonly string[]) {
  const user = userEvent.setup()
  render(<ChangePasswordCard />)
  for (const [index, text] of typed.entries()) if (text) await user.type(input(LABELS[index]), text)
  await user.click(screen.getByRole("button", SUBMIT))
  return user
}

const MIXED = "Mật khẩu phải chứa ít nhất 1 chữ hoa, 1 chữ thường và 1 số"

describe("ChangePasswordCard validation", () => {
  test.each([
    { name: "all empty", typed: ["", "", ""], shown: ["Vui lòng nhập mật khẩu hiện tại", "Mật khẩu mới phải có ít nhất 6 ký tự", "Vui lòng xác nhận mật khẩu mới"] },
    { name: "too short and without capitals: only the first broken rule", typed: ["old", "abc12", "abc12"], shown: ["Mật khẩu mới phải có ít nhất 6 ký tự"] },
    { name: "six letters, no digit", typed: ["old", "abcDEF", "abcDEF"], shown: [MIXED] },
    { name: "lower case only with diacritics", typed: ["old", "ABCĐé1", "ABCĐé1"], shown: [MIXED] },
    { name: "capitals only with diacritics", typed: ["old", "abcdÉ1", "abcdÉ1"], shown: [MIXED] },
    { name: "a differing confirmation", typed: ["old", "Abcde1", "Abcde2"], shown: ["Mật khẩu xác nhận không khớp"] },
    { name: "an empty confirmation", typed: ["old", "Abcde1", ""], shown: ["Vui lòng xác nhận mật khẩu mới"] },
    { name: "valid", typed: ["old", "Abcde1", "Abcde1"], shown: [] },
  ])("$name", async ({ typed, shown }) => {
    await fillAndSubmit(typed)
    await waitFor(() => expect(shownMessages()).toEqual(shown))
    await waitFor(() => expect(changes()).toEqual(shown.length ? [] : [{ currentPassword: typed[0], newPassword: typed[1] }]))
  })

  test("after a refused submit the messages follow every change", async () => {
    const user = await fillAndSubmit(["old", "abc", ""])
    await screen.findByText("Mật khẩu mới phải có ít nhất 6 ký tự")
    await user.type(input("Mật khẩu mới"), "DEF")
    await screen.findByText(MIXED)
    await user.type(input("Mật khẩu mới"), "1")
    await waitFor(() => expect(shownMessages()).toEqual(["Vui lòng xác nhận mật khẩu mới"]))
  })
})

describe("ChangePasswordCard outcome", () => {
  test.each([
    { name: "accepted", answer: () => json(200, { token: null, user: {} }), success: ["Mật khẩu đã được thay đổi thành công."], error: [], kept: ["", "", ""] },
    {
      name: "refused for a wrong current password",
      answer: () => json(400, { code: "INVALID_PASSWORD", message: "Invalid password" }, "Bad Request"),
      success: [],
      error: ["Có lỗi xảy ra khi thay đổi mật khẩu. Vui lòng thử lại."],
      kept: ["old-pass", "Abcde1", "Abcde1"],
    },
    {
      name: "never answered",
      answer: () => {
        throw "Could not connect to server"
      },
      success: [],
      error: ["Có lỗi xảy ra khi thay đổi mật khẩu. Vui lòng thử lại."],
      kept: ["old-pass", "Abcde1", "Abcde1"],
    },
  ])("$name", async ({ answer, success, error, kept }) => {
    let answerNow: () => void = () => {}
    changeAnswer = () => new Promise<FakeAnswer>((resolve, reject) => (answerNow = () => {
      try {
        resolve(answer())
      } catch (failure) {
        reject(failure)
      }
    }))
    const user = await fillAndSubmit(["old-pass", "Abcde1", "Abcde1"])
    const button = await screen.findByRole("button", { name: "Đang xử lý..." })
    expect(button).toBeDisabled()
    await user.click(button)
    answerNow()
    await waitFor(() => expect(screen.getByRole("button", SUBMIT)).toBeEnabled())
    expect(changes()).toEqual([{ currentPassword: "old-pass", newPassword: "Abcde1" }])
    expect(vi.mocked(toast.success).mock.calls.map((call) => call[0])).toEqual(success)
    expect(vi.mocked(toast.error).mock.calls.map((call) => call[0])).toEqual(error)
    expect(values()).toEqual(kept)
    expect(shownMessages()).toEqual([])
  })

  test("a second submit before the first is under way sends nothing more", async () => {
    const user = userEvent.setup()
    render(<ChangePasswordCard />)
    for (const label of LABELS) await user.type(input(label), label === LABELS[0] ? "old-pass" : "Abcde1")
    const form = screen.getByRole("button", SUBMIT).closest("form")!
    fireEvent.submit(form)
    fireEvent.submit(form)
    await waitFor(() => expect(vi.mocked(toast.success)).toHaveBeenCalled())
    expect(changes()).toHaveLength(1)
  })

  test("a show/hide control flips its own field only, and the flags outlast the reset", async () => {
    const user = userEvent.setup()
    render(<ChangePasswordCard />)
    await user.click(screen.getAllByRole("button", { name: "Show password" })[1])
    expect(LABELS.map((label) => input(label).type)).toEqual(["password", "text", "password"])
    for (const label of LABELS) await user.type(input(label), label === LABELS[0] ? "old-pass" : "Abcde1")
    await user.click(screen.getByRole("button", SUBMIT))
    await waitFor(() => expect(values()).toEqual(["", "", ""]))
    expect(LABELS.map((label) => input(label).type)).toEqual(["password", "text", "password"])
    await user.click(screen.getByRole("button", { name: "Hide password" }))
    expect(LABELS.map((label) => input(label).type)).toEqual(["password", "password", "password"])
  })
})
