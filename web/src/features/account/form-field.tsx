import type { FormEvent } from "react"
import type { AnyFieldApi } from "@tanstack/react-form"
import { Input } from "@/components/ui/input"
import { Label } from "@/components/ui/label"

// A zod issue or, from a field validator, a plain text.
function messageOf(error: unknown): string {
  if (typeof error === "string") return error
  return String((error as { message?: unknown } | undefined)?.message ?? "")
}

/** One labelled input of the sign-in and sign-up forms, with its messages below in red. */
export function TextField({ field, label, type }: { field: AnyFieldApi; label: string; type: "text" | "email" | "password" }) {
  const id = `field-${field.name}`
  return (
    <div className="grid gap-2">
      <Label htmlFor={id}>{label}</Label>
      <Input
        id={id}
        name={field.name}
        type={type}
        value={field.state.value as string}
        // No blur handler: a message stays until its field is edited or the form is sent again.
        onChange={(event) => field.handleChange(event.target.value)}
      />
      {field.state.meta.errors.map((error, index) => (
        <p key={index} className="text-sm text-red-500">
          {messageOf(error)}
        </p>
      ))}
    </div>
  )
}

/** The forms' submit handler: the form library validates and sends, and the page never reloads. */
export function submitWith(form: { handleSubmit: () => unknown }) {
  return (event: FormEvent) => {
    event.preventDefault()
    event.stopPropagation()
    void form.handleSubmit()
  }
}
