import { PC_PICTURE } from "@/lib/images"

export function DashboardPage() {
  return (
    <div>
      <p>DashboardPage</p>
      <img src={PC_PICTURE} alt="" width={220} height={220} />
    </div>
  )
}
