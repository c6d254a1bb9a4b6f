import { describe, expect, test } from "vitest"
import { formatVnd } from "./money"

const NBSP = "\u00a0"
const DONG = "\u20ab"

describe("formatVnd", () => {
  test.each([
    [null, ""],
    [undefined, ""],
    [0, `0${NBSP}${DONG}`],
    [10000, `10.000${NBSP}${DONG}`],
    [1000000, `1.000.000${NBSP}${DONG}`],
    [1234.5, `1.235${NBSP}${DONG}`],
    [-0.5, `-1${NBSP}${DONG}`],
    [-50000, `-50.000${NBSP}${DONG}`],
    ["25000", `25.000${NBSP}${DONG}`],
    ["abc", `NaN${NBSP}${DONG}`],
    [{}, `NaN${NBSP}${DONG}`],
  ])("formatVnd(%j) is %j", (value, expected) => {
    expect(formatVnd(value)).toBe(expected)
  })
})
