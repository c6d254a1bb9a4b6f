import { BellRing } from "lucide-react"

import { Button } from "@/components/ui/button"

export function NotificationButton() {
  return (
    <Button variant="ghost" size="icon" className="size-12" aria-label="Thông báo">
      <BellRing className="size-6" />
    </Button>
  )
}
