import * as z from "zod/mini"
import { useI18n } from "@/lib/i18n"

const { t } = useI18n()

// zod's English texts for the only issues these schemas raise without a text of their own: the
// e-mail format and a value of the wrong type. Its whole English table would ship otherwise.
function typeName(type: string, input?: unknown) {
  if (type === "nan") return "NaN"
  return type === "number" && typeof input === "number" && !Number.isFinite(input) ? String(input) : type
}

z.config({
  localeError: (issue) => {
    if (issue.code === "invalid_format" && issue.format === "email") return "Invalid email address"
    if (issue.code === "invalid_type") return `Invalid input: expected ${typeName(issue.expected)}, received ${typeName(z.util.parsedType(issue.input), issue.input)}`
    return undefined
  },
})

// The sign-in form asks the table for this key; it has no text, so zod's own "Invalid email
// address" shows. The sign-up form uses zod's text directly.
const email = () => z.email({ message: t("Invalid.email") })

export const loginSchema = z.object({
  email: email(),
  password: z.string().check(z.minLength(8, "Password must be at least 8 characters")),
})

export const signUpSchema = z.object({
  email: z.email(),
  password: z.string().check(z.minLength(6, "Password must be at least 6 characters")),
  name: z.string().check(z.minLength(2, "Name must be at least 2 characters")),
})

// ASCII ranges on purpose: a lower-case letter with a diacritic does not count as one.
const MIXED_CASE_AND_DIGIT = /^(?=.*[a-z])(?=.*[A-Z])(?=.*[0-9])/

export const changePasswordSchema = z
  .object({
    currentPassword: z.string().check(z.minLength(1, "Vui lòng nhập mật khẩu hiện tại")),
    newPassword: z
      .string()
      .check(
        z.minLength(6, "Mật khẩu mới phải có ít nhất 6 ký tự"),
        z.regex(MIXED_CASE_AND_DIGIT, "Mật khẩu phải chứa ít nhất 1 chữ hoa, 1 chữ thường và 1 số"),
      ),
    confirmPassword: z.string().check(z.minLength(1, "Vui lòng xác nhận mật khẩu mới")),
  })
  .check(
    z.refine((values) => values.confirmPassword === values.newPassword, {
      path: ["confirmPassword"],
      message: "Mật khẩu xác nhận không khớp",
    }),
  )

export type LoginValues = z.infer<typeof loginSchema>
export type SignUpValues = z.infer<typeof signUpSchema>
export type ChangePasswordValues = z.infer<typeof changePasswordSchema>
