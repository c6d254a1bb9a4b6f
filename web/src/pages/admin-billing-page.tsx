import { SessionGuard } from "@/features/account/session-guard"

export function AdminBillingPage() {
  return (
    <SessionGuard placeholder="Loading...">
      <p>Hello "/admin/billing/"!</p>
    </SessionGuard>
  )
}
