import { RefreshCw } from "lucide-react"
import { useMutation } from "@tanstack/react-query"

import { Button } from "@/components/ui/button"
import { orpc } from "@/lib/service/rpc"
import { queryClient } from "@/lib/service/query-client"
import { Spinner } from "./spinner"

export function RefreshBalanceButton() {
  const update = useMutation(orpc.billing.updateLatestBillingAccount.mutationOptions())

  // Not disabled while running: every press starts the whole sequence again.
  const refresh = async () => {
    try {
      await update.mutateAsync()
    } catch {
      return
    }
    // The session first, so the shown balance never nets a fresh balance against an old usage.
    await queryClient.invalidateQueries({ queryKey: orpc.matching.getCurrent.queryKey() })
    await queryClient.invalidateQueries({ queryKey: orpc.billing.billingAccount.queryKey() })
  }

  return (
    <Button variant="outline" size="icon" className="rounded-lg" aria-label="Làm mới" onClick={() => void refresh()}>
      {update.isPending ? <Spinner size={24} className="size-6" /> : <RefreshCw className="text-primary" />}
    </Button>
  )
}
