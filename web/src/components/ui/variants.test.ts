import { describe, expect, test } from "vitest"
import { badgeVariants } from "./badge"
import { buttonVariants } from "./button"
import { sidebarMenuButtonVariants } from "./sidebar"

type VariantFn = (options?: Record<string, unknown>) => string

const cases: { name: string; fn: VariantFn; key: string; byDefault: string; other: string }[] = [
  { name: "buttonVariants", fn: buttonVariants as VariantFn, key: "variant", byDefault: "default", other: "outline" },
  { name: "buttonVariants", fn: buttonVariants as VariantFn, key: "size", byDefault: "default", other: "icon" },
  { name: "badgeVariants", fn: badgeVariants as VariantFn, key: "variant", byDefault: "default", other: "destructive" },
  { name: "sidebarMenuButtonVariants", fn: sidebarMenuButtonVariants as VariantFn, key: "variant", byDefault: "default", other: "outline" },
  { name: "sidebarMenuButtonVariants", fn: sidebarMenuButtonVariants as VariantFn, key: "size", byDefault: "default", other: "lg" },
]

describe.each(cases)("$name $key", ({ fn, key, byDefault, other }) => {
  test("a missing value falls back to the default", () => {
    expect(fn()).toBe(fn({ [key]: byDefault }))
    expect(fn()).not.toBe(fn({ [key]: other }))
  })

  test("an explicit null selects no string for the key", () => {
    const none = fn({ [key]: null })
    expect(none).not.toBe(fn())
    const withDefault = new Set(fn().split(" "))
    expect(none.split(" ").every((name) => withDefault.has(name))).toBe(true)
  })

  test("a value outside the table adds nothing", () => {
    expect(fn({ [key]: "no-such-value" })).toBe(fn({ [key]: null }))
  })
})
