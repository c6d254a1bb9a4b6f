import type * as React from "react"
import { AppSidebar } from "@/components/app-sidebar"
import { Paragraph } from "@/components/paragraph"
import { SidebarInset, SidebarProvider } from "@/components/ui/sidebar"
import { ProfileTabs } from "@/features/account/profile-tabs"
import { SessionGuard } from "@/features/account/session-guard"
import { BalanceWidget, NotificationButton } from "@/features/billing"

// "/profile" does not hang under "/dashboard", so it builds the same sidebar frame itself.
export function ProfilePage() {
  return (
    <SessionGuard placeholder="Loading...">
      <SidebarProvider style={{ "--sidebar-width": "12rem" } as React.CSSProperties}>
        <AppSidebar />
        <SidebarInset>
          <header className="flex h-20 shrink-0 items-center gap-2 border-b px-6">
            <Paragraph className="text-2xl font-bold">Tài khoản của bạn</Paragraph>
            <div className="flex-1" />
            <BalanceWidget />
            <NotificationButton />
          </header>
          <div className="mt-8">
            <ProfileTabs />
          </div>
        </SidebarInset>
      </SidebarProvider>
    </SessionGuard>
  )
}
