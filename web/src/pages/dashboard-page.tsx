import { Paragraph } from "@/components/paragraph"
import { SidebarInset } from "@/components/ui/sidebar"
import { BalanceWidget, NotificationButton } from "@/features/billing"
import { MatchingPanel } from "@/features/matching"
import { useI18n } from "@/lib/i18n"

export function DashboardPage() {
  const { t } = useI18n()
  return (
    <SidebarInset>
      <header className="flex h-20 shrink-0 items-center gap-2 border-b px-6">
        <Paragraph className="text-lg font-bold">{t("dashboard.manage-pc")}</Paragraph>
        <div className="flex-1" />
        <BalanceWidget />
        <NotificationButton />
      </header>
      <div className="mt-8">
        <MatchingPanel />
      </div>
    </SidebarInset>
  )
}
