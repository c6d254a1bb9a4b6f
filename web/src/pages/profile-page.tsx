import { HeaderBar } from "@/components/header-bar"
import { SidebarFrame } from "@/components/sidebar-frame"
import { SidebarInset } from "@/components/ui/sidebar"
import { ProfileTabs } from "@/features/account/profile-tabs"

export function ProfilePage() {
  return (
    <SidebarFrame placeholder="Loading...">
      <SidebarInset>
        <HeaderBar title="Tài khoản của bạn" className="shrink-0 gap-2" titleClassName="text-2xl font-bold" />
        <div className="mt-8">
          <ProfileTabs />
        </div>
      </SidebarInset>
    </SidebarFrame>
  )
}
