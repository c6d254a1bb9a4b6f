import type * as React from "react"
import { useEffect, useRef } from "react"
import { NumericFormat, type NumberFormatValues } from "react-number-format"

import { Input } from "@/components/ui/input"

type InputProps = Omit<React.ComponentProps<"input">, "value" | "defaultValue" | "onChange" | "type" | "ref">

const SUFFIX = " đ"

/** Where the digits end: behind it, in the suffix, the library refuses what is typed. */
function typingEnd(text: string): number {
  return text.endsWith(SUFFIX) ? text.length - SUFFIX.length : text.length
}

function keepCaretOutOfSuffix(input: HTMLInputElement) {
  const { selectionStart, selectionEnd } = input
  const end = typingEnd(input.value)
  if (selectionStart !== null && selectionStart === selectionEnd && selectionStart > end) input.setSelectionRange(end, end)
}

/**
 * Whether the amount typed is the number that goes out. A double holds every integer up to
 * MAX_SAFE_INTEGER and about sixteen digits in all; past that the field would show one number
 * and send another, so such a digit is refused and the field keeps what it had.
 */
export function staysExact({ value }: Pick<NumberFormatValues, "value">): boolean {
  const parts = /^-?(\d*)(?:\.(\d*))?$/.exec(value)
  if (!parts) return false
  const whole = parts[1].replace(/^0+(?=\d)/, "") || "0"
  const fraction = parts[2] ?? ""
  const amount = Math.abs(Number(`${whole}.${fraction}`))
  if (amount > Number.MAX_SAFE_INTEGER || fraction.length > 100) return false
  // toFixed writes the double's exact value: it reads back as typed only if nothing was rounded.
  return amount.toFixed(fraction.length) === (fraction ? `${whole}.${fraction}` : whole)
}

/** Dong as "50.000 đ". No other bounds: a minus sign and decimals go through as typed. */
export function MoneyInput({
  value,
  onChange,
  onKeyDown,
  ...props
}: InputProps & { value?: number | null; onChange?: (value: number | null) => void }) {
  const input = useRef<HTMLInputElement | null>(null)
  // The library puts back a caret that arrows, a click or a focus leave in the suffix, but not
  // one that a collapsed selection or the program leaves there; a digit typed there would be lost.
  useEffect(() => {
    const selectionMoved = () => {
      if (input.current && document.activeElement === input.current) keepCaretOutOfSuffix(input.current)
    }
    document.addEventListener("selectionchange", selectionMoved)
    return () => document.removeEventListener("selectionchange", selectionMoved)
  }, [])

  return (
    <NumericFormat
      {...props}
      getInputRef={input}
      customInput={Input}
      decimalSeparator=","
      thousandSeparator="."
      suffix={SUFFIX}
      isAllowed={staysExact}
      onKeyDown={(event) => {
        onKeyDown?.(event)
        if (event.defaultPrevented) return
        const field = event.currentTarget
        // End (with Control too) goes behind the suffix, where typing is refused: stop before it.
        if (event.key === "End" && !event.shiftKey) {
          event.preventDefault()
          const end = typingEnd(field.value)
          field.setSelectionRange(end, end)
          return
        }
        // Whatever left the caret in the suffix, the key about to type goes in before it.
        keepCaretOutOfSuffix(field)
      }}
      // An empty text, not undefined: undefined would leave the field uncontrolled and keep its old text.
      value={value ?? ""}
      // An empty field is null: react-hook-form reads undefined as "use the default value".
      onValueChange={(values) => onChange?.(values.floatValue ?? null)}
    />
  )
}
