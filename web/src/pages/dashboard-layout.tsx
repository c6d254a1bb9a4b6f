import { Outlet } from "@tanstack/react-router"
import { LOGO } from "@/lib/images"

export function DashboardLayout() {
  return (
    <div>
      <p>
        <img src={LOGO} alt="kuv" width={32} height={32} /> DashboardLayout
      </p>
      <Outlet />
    </div>
  )
}
