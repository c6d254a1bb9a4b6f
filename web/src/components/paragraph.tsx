import type * as React from "react"

import { cn } from "@/lib/utils"

export function Paragraph({ className, ...props }: React.ComponentProps<"p">) {
  return <p className={cn(className)} {...props} />
}
