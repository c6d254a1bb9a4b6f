import * as React from "react"
import { afterEach, describe, expect, test, vi } from "vitest"
import { cleanup, render, screen } from "@testing-library/react"
import { useForm, type FieldError } from "react-hook-form"
import { Form, FormControl, FormField, FormItem, FormLabel, FormMessage } from "./form"
import { Input } from "./input"

afterEach(cleanup)

function EmailField({ error, hint }: { error?: FieldError; hint?: React.ReactNode }) {
  const form = useForm<{ email: string }>({
    defaultValues: { email: "" },
    errors: error ? { email: error } : undefined,
  })
  return (
    <Form {...form}>
      <FormField
        control={form.control}
        name="email"
        render={({ field }) => (
          <FormItem>
            <FormLabel>Email</FormLabel>
            <FormControl>
              <Input {...field} />
            </FormControl>
            <FormMessage>{hint}</FormMessage>
          </FormItem>
        )}
      />
    </Form>
  )
}

const message = () => document.querySelector('[data-slot="form-message"]')

describe("FormMessage", () => {
  test.each([
    { name: "no error, no children", error: undefined, hint: undefined, shown: null },
    { name: "no error, children", error: undefined, hint: "We never share it", shown: "We never share it" },
    { name: "error with a message", error: { type: "pattern", message: "Invalid email" }, hint: "We never share it", shown: "Invalid email" },
    { name: "error without a message", error: { type: "required" }, hint: "We never share it", shown: null },
  ])("$name", ({ error, hint, shown }) => {
    render(<EmailField error={error} hint={hint} />)
    expect(message()?.textContent ?? null).toBe(shown)
  })
})

describe("FormControl", () => {
  test.each([
    { name: "valid", error: undefined, invalid: "false" },
    { name: "in error", error: { type: "pattern", message: "Invalid email" }, invalid: "true" },
  ])("links the input to its label, description and message while $name", ({ error, invalid }) => {
    render(<EmailField error={error} />)
    const input = screen.getByLabelText("Email")

    expect(input.tagName).toBe("INPUT")
    expect(input.getAttribute("data-slot")).toBe("form-control")
    expect(input.id).toMatch(/-form-item$/)
    expect(input.getAttribute("aria-invalid")).toBe(invalid)
    expect(screen.getByText("Email").getAttribute("data-error")).toBe(invalid)

    const described = input.getAttribute("aria-describedby")!.split(" ")
    expect(described[0]).toBe(`${input.id}-description`)
    if (error) {
      expect(described).toEqual([`${input.id}-description`, `${input.id}-message`])
      expect(message()?.id).toBe(described[1])
    } else {
      expect(described).toHaveLength(1)
    }
  })

  test("each item gets its own ids", () => {
    render(
      <>
        <EmailField />
        <EmailField />
      </>,
    )
    const [first, second] = screen.getAllByLabelText("Email")
    expect(first.id).not.toBe(second.id)
  })
})

test("the field parts refuse to render outside a FormField", () => {
  vi.spyOn(console, "error").mockImplementation(() => {})
  expect(() => render(<FormMessage />)).toThrow("useFormField should be used within <FormField>")
  vi.restoreAllMocks()
})
