import type * as React from "react"
import { Outlet } from "@tanstack/react-router"

import { AppSidebar } from "@/components/app-sidebar"
import { SidebarProvider } from "@/components/ui/sidebar"
import { SessionGuard } from "@/features/account/session-guard"

export function DashboardLayout() {
  return (
    <SessionGuard placeholder={<div>...</div>}>
      <SidebarProvider style={{ "--sidebar-width": "12rem" } as React.CSSProperties}>
        <AppSidebar />
        <Outlet />
      </SidebarProvider>
    </SessionGuard>
  )
}
