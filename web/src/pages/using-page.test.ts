import { expect, test } from "vitest"
import { formatUsingTime } from "./using-page"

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
