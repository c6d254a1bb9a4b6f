import type * as React from "react"

import { Button } from "@/components/ui/button"

/** An outline button that always reads "Hủy bỏ"; size, handler and the rest pass through. */
export function CancelButton(props: Omit<React.ComponentProps<typeof Button>, "children" | "variant">) {
  return (
    <Button {...props} variant="outline">
      Hủy bỏ
    </Button>
  )
}
