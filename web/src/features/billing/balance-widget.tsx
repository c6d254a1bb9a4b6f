import { Wallet } from "lucide-react"
import { useQuery } from "@tanstack/react-query"

import { Button } from "@/components/ui/button"
import { useCurrentMatching } from "@/features/matching/queries"
import { formatVnd } from "@/lib/money"
import type { BillingAccount, MatchingRecord } from "@/lib/service/contract"
import { orpc } from "@/lib/service/rpc"
import { DepositDialog } from "./deposit-dialog"
import { RefreshBalanceButton } from "./refresh-balance-button"

/**
 * The balance less what the running session has used so far; may go below zero. An ended record
 * may still carry its usage, which the service has already taken from the balance.
 */
export function shownBalance(account: BillingAccount, matching: MatchingRecord | null | undefined): number {
  if (matching?.state !== "using") return account.balance
  return account.balance - (matching.context?.using?.usingBalance ?? 0)
}

export function BalanceWidget() {
  const account = useQuery(orpc.billing.billingAccount.queryOptions())
  const { matching } = useCurrentMatching()
  if (account.data === undefined) return null

  return (
    <div className="flex items-center gap-1 rounded-lg border border-gray-500 p-1">
      <Button variant="secondary" className="font-bold">
        <Wallet />
        {formatVnd(shownBalance(account.data, matching))}
      </Button>
      <DepositDialog />
      <RefreshBalanceButton />
    </div>
  )
}
