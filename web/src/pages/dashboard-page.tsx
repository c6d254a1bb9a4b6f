import { HeaderBar } from "@/components/header-bar"
import { SidebarInset } from "@/components/ui/sidebar"
import { MatchingPanel } from "@/features/matching"
import { useI18n } from "@/lib/i18n"

export function DashboardPage() {
  const { t } = useI18n()
  return (
    <SidebarInset>
      <HeaderBar title={t("dashboard.manage-pc")} className="shrink-0 gap-2" titleClassName="text-lg font-bold" />
      <div className="mt-8">
        <MatchingPanel />
      </div>
    </SidebarInset>
  )
}
