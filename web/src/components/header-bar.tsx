import type * as React from "react"
import { Paragraph } from "@/components/paragraph"
import { BalanceWidget, NotificationButton } from "@/features/billing"
import { cn } from "@/lib/utils"

/** The row at the top of the dashboard, "/using" and "/profile": a title, the balance and the bell. */
export function HeaderBar({ title, className, titleClassName }: { title: React.ReactNode; className?: string; titleClassName?: string }) {
  return (
    <header className={cn("flex h-20 items-center border-b px-6", className)}>
      <Paragraph className={titleClassName}>{title}</Paragraph>
      <div className="flex-1" />
      <BalanceWidget />
      <NotificationButton />
    </header>
  )
}
