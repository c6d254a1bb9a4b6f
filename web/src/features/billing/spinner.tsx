import { LoaderCircle } from "lucide-react"

import { cn } from "@/lib/utils"

export function Spinner({ size = 24, className, forPage = false }: { size?: number; className?: string; forPage?: boolean }) {
  return <LoaderCircle size={forPage ? 80 : size} className={cn("animate-spin", className)} />
}
