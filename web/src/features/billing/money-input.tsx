import type * as React from "react"
import { NumericFormat } from "react-number-format"

import { Input } from "@/components/ui/input"

type InputProps = Omit<React.ComponentProps<"input">, "value" | "defaultValue" | "onChange" | "type">

/** Dong as "50.000 đ". No bounds: a minus sign and decimals go through as typed. */
export function MoneyInput({
  value,
  onChange,
  ...props
}: InputProps & { value?: number | null; onChange?: (value: number | null) => void }) {
  return (
    <NumericFormat
      {...props}
      customInput={Input}
      decimalSeparator=","
      thousandSeparator="."
      suffix=" đ"
      // An empty text, not undefined: undefined would leave the field uncontrolled and keep its old text.
      value={value ?? ""}
      // An empty field is null: react-hook-form reads undefined as "use the default value".
      onValueChange={(values) => onChange?.(values.floatValue ?? null)}
    />
  )
}
