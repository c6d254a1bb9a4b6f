import { describe, expect, test } from "vitest"
import { cn } from "./utils"

describe("cn", () => {
  test.each([
    { inputs: ["px-2 py-1", "px-4"], expected: "py-1 px-4" },
    { inputs: ["size-9", "size-6"], expected: "size-6" },
    { inputs: ["sm:max-w-lg", "sm:max-w-[425px] md:max-w-[600px]"], expected: "sm:max-w-[425px] md:max-w-[600px]" },
    { inputs: ["text-muted-foreground", "text-destructive"], expected: "text-destructive" },
    // A colour and a font size share the "text-" prefix but not a property.
    { inputs: ["text-sm", "text-muted-foreground"], expected: "text-sm text-muted-foreground" },
    // Different variant prefixes never conflict.
    { inputs: ["hover:bg-primary", "bg-accent"], expected: "hover:bg-primary bg-accent" },
    { inputs: ["p-2 my-widget", "p-4"], expected: "my-widget p-4" },
  ])("$inputs -> $expected", ({ inputs, expected }) => {
    expect(cn(...inputs)).toBe(expected)
  })

  test("skips falsy values and takes the truthy keys of objects", () => {
    expect(cn("a", false, null, undefined, "", 0, "b")).toBe("a b")
    expect(cn({ active: true, hidden: false }, ["x", ["y"]], { "p-2": true }, "p-3")).toBe("active x y p-3")
  })
})
