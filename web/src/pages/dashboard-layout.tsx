import { Outlet } from "@tanstack/react-router"
import { SidebarFrame } from "@/components/sidebar-frame"

export function DashboardLayout() {
  return (
    <SidebarFrame placeholder={<div>...</div>}>
      <Outlet />
    </SidebarFrame>
  )
}
