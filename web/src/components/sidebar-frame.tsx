import type * as React from "react"
import { AppSidebar } from "@/components/app-sidebar"
import { SidebarProvider } from "@/components/ui/sidebar"
import { SessionGuard } from "@/features/account/session-guard"

// "/profile" does not hang under "/dashboard" in the route table, so both build this frame.
/** The signed-in frame: the session guard, then the application sidebar beside the page. */
export function SidebarFrame({ placeholder, children }: { placeholder: React.ReactNode; children: React.ReactNode }) {
  return (
    <SessionGuard placeholder={placeholder}>
      <SidebarProvider style={{ "--sidebar-width": "12rem" } as React.CSSProperties}>
        <AppSidebar />
        {children}
      </SidebarProvider>
    </SessionGuard>
  )
}
