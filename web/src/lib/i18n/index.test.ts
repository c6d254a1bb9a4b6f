import { describe, expect, test } from "vitest"
import { MESSAGES, useI18n } from "./index"

describe("useI18n", () => {
  const { t } = useI18n()

  test.each([
    ["login.title", "Đăng nhập "],
    ["common.quick-select", "Chon nhanh"],
    ["matching.register-pc-note", "Yêu cầu số dư tối thiểu 10,000 VND"],
    ["Invalid.email", undefined],
    ["login", undefined],
    ["toString", undefined],
    ["", undefined],
  ])("t(%j) is %j", (key, expected) => {
    expect(t(key)).toBe(expected)
  })

  test("holds the table's texts as NFC, so lookups and comparisons with typed text agree", () => {
    for (const text of Object.values(MESSAGES)) expect(text).toBe(text.normalize("NFC"))
  })
})
