export function AdminBillingPage() {
  return <p>AdminBillingPage</p>
}
