import { expect, test } from "vitest"
import { cn } from "./utils"

// The kit's components put the caller's classes last: they must replace the kit's own.
test.each([
  { inputs: ["size-9", "size-6"], expected: "size-6" },
  { inputs: ["text-sm", "text-muted-foreground"], expected: "text-sm text-muted-foreground" },
  { inputs: ["a", false, null, undefined, "b"], expected: "a b" },
])("$inputs -> $expected", ({ inputs, expected }) => {
  expect(cn(...inputs)).toBe(expected)
})
