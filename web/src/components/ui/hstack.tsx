import * as React from "react"

import { cn } from "@/lib/utils"

function HStack({
  spacing = "md",
  className,
  ...props
}: React.ComponentProps<"div"> & { spacing?: "md" | "lg" | (string & {}) }) {
  return <div className={cn("flex items-center", spacing === "md" ? "gap-2" : "gap-4", className)} {...props} />
}

export { HStack }
