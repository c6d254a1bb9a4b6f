import { Plus, X } from "lucide-react"
import { useEffect, useRef, useState } from "react"
import { useMutation } from "@tanstack/react-query"
import { Controller, useForm, useWatch } from "react-hook-form"

import { Button } from "@/components/ui/button"
import { DialogClose, GenericDialog } from "@/components/ui/dialog"
import { useI18n } from "@/lib/i18n"
import { formatVnd } from "@/lib/money"
import { orpc } from "@/lib/service/rpc"
import { assignLocation, checkoutTarget } from "./checkout"
import { MoneyInput } from "./money-input"

export const QUICK_AMOUNTS: readonly number[] = [50000, 100000, 200000, 500000, 1000000]

const FORM_ID = "deposit-form"

interface DepositForm {
  amount: number | null
}

export function DepositDialog() {
  const { t } = useI18n()
  // Held here, outside the dialog's content, so an amount survives closing and reopening.
  const form = useForm<DepositForm>({ defaultValues: { amount: 50000 } })
  const amount = useWatch({ control: form.control, name: "amount" })
  const deposit = useMutation(orpc.billing.submitDeposit.mutationOptions())
  // Once the window is leaving for the checkout page the dialog stays busy until the page goes:
  // a press meanwhile would place a second order.
  const [leaving, setLeaving] = useState(false)
  const busy = deposit.isPending || leaving
  const canPay = !busy && amount !== null && amount !== 0
  // Set at once, before the form's asynchronous validation, so a second press cannot slip in.
  const sending = useRef(false)
  // A page the window brings back from its history after leaving is shown again, not reloaded.
  useEffect(() => {
    const shownAgain = (event: PageTransitionEvent) => {
      if (!event.persisted) return
      sending.current = false
      setLeaving(false)
    }
    window.addEventListener("pageshow", shownAgain)
    return () => window.removeEventListener("pageshow", shownAgain)
  }, [])

  const submit = form.handleSubmit(async ({ amount: value }) => {
    if (!canPay || value === null || sending.current) return
    sending.current = true
    let checkoutUrl: unknown
    try {
      ;({ checkoutUrl } = await deposit.mutateAsync({ amount: value }))
    } catch {
      // Nothing is shown: the dialog stays open with its amount.
      sending.current = false
      return
    }
    // Any other address counts as a failed deposit and leaves the dialog as it is.
    const target = checkoutTarget(checkoutUrl)
    if (target === null) {
      sending.current = false
      return
    }
    setLeaving(true)
    assignLocation(target)
  })

  return (
    <GenericDialog
      busy={busy}
      triggerButton={
        <Button className="rounded-lg font-bold">
          <Plus />
          {t("billing.deposit.title")}
        </Button>
      }
      title="Nạp tiền tài khoản"
      description={
        <>
          {t("billing.deposit.guide_1")} <b>{t("common.deposit")}</b>. {t("billing.deposit.guide_2")} .
        </>
      }
      contentEl={
        <form id={FORM_ID} onSubmit={submit} className="flex flex-col gap-2">
          <label htmlFor="naptien-amount">{t("billing.deposit.guide_3")}</label>
          <div className="flex items-center gap-2">
            <Controller
              control={form.control}
              name="amount"
              render={({ field }) => (
                <MoneyInput id="naptien-amount" autoFocus value={field.value} onChange={field.onChange} onBlur={field.onBlur} />
              )}
            />
            <Button type="button" variant="ghost" size="icon" aria-label="Clear" onClick={() => form.setValue("amount", 0)}>
              <X />
            </Button>
          </div>
          <p className="text-sm text-gray-500">{t("common.quick-select")}</p>
          <div className="flex flex-wrap gap-2">
            {QUICK_AMOUNTS.map((quick) => (
              <Button
                key={quick}
                type="button"
                size="sm"
                variant="outline"
                aria-pressed={quick === amount}
                className="aria-pressed:bg-gray-300 dark:aria-pressed:bg-gray-600"
                onClick={() => form.setValue("amount", quick)}
              >
                {formatVnd(quick)}
              </Button>
            ))}
          </div>
        </form>
      }
      footerEl={
        <>
          <DialogClose asChild>
            <Button size="lg" variant="outline" disabled={busy}>
              {t("common.cancel")}
            </Button>
          </DialogClose>
          <Button size="lg" type="submit" form={FORM_ID} disabled={!canPay}>
            {t(busy ? "common.deposit-doing" : "common.deposit")}
          </Button>
        </>
      }
    />
  )
}
