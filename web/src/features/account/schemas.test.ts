import { describe, expect, test } from "vitest"
import * as z from "zod/mini"
import en from "zod/v4/locales/en.js"
import { changePasswordSchema, loginSchema, signUpSchema } from "./schemas"

const messagesOf = (schema: z.ZodMiniType, input: unknown) => {
  const result = schema.safeParse(input)
  return result.success ? [] : result.error.issues.map((issue) => `${issue.path.join(".")}: ${issue.message}`)
}

// The schemas' own texts must read as they do under zod's full English table.
describe("the form schemas' texts", () => {
  const own = { ...z.config() }
  const cases: [string, z.ZodMiniType, unknown][] = [
    ["a bad sign-in address", loginSchema, { email: "nobody", password: "short" }],
    ["a bad sign-up address", signUpSchema, { email: "a@b", password: "", name: "" }],
    ["missing fields", signUpSchema, {}],
    ["values of other types", loginSchema, { email: 5, password: Number.NaN }],
    ["an infinite number", signUpSchema, { email: null, password: Infinity, name: [] }],
    ["no object at all", changePasswordSchema, "text"],
    ["a weak new password", changePasswordSchema, { currentPassword: "", newPassword: "abcdef", confirmPassword: "x" }],
  ]
  test.each(cases)("%s", (_name, schema, input) => {
    const ours = messagesOf(schema, input)
    expect(ours.length).toBeGreaterThan(0)
    z.config(en())
    try {
      expect(ours).toEqual(messagesOf(schema, input))
    } finally {
      z.config(own)
    }
  })
})
