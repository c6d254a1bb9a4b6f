import { useState } from "react"
import { useMutation, useQuery } from "@tanstack/react-query"

import { CancelButton } from "@/components/cancel-button"
import { Paragraph } from "@/components/paragraph"
import { Button } from "@/components/ui/button"
import { pairMoonlight } from "@/features/moonlight"
import { useI18n } from "@/lib/i18n"
import { PC_PICTURE } from "@/lib/images"
import type { MatchingRecord } from "@/lib/service/contract"
import { orpc } from "@/lib/service/rpc"
import { PcOfferCard } from "./pc-offer-card"
import { drawPin } from "./pin"
import { requestThenRefresh } from "./queries"

/** The smallest balance, in dong, that may register: one hour at the offer's price. */
export const REGISTER_MIN_BALANCE = 10000

const BOX = "mt-6 flex flex-col items-center gap-3 rounded-lg border border-gray-500 p-8"

function PcPicture() {
  return <img src={PC_PICTURE} alt="velmora pc" className="size-64" />
}

export function RegisterPcStep() {
  const { t } = useI18n()
  const [registering, setRegistering] = useState(false)
  // The gate reads the account balance itself, not the balance net of a running session.
  const account = useQuery(orpc.billing.billingAccount.queryOptions())
  const balance = account.isSuccess ? account.data?.balance : undefined
  const gateOpen = typeof balance === "number" && balance >= REGISTER_MIN_BALANCE

  return (
    <div className="mx-8">
      {registering ? (
        <ChoosePcStep />
      ) : (
        <div className={BOX}>
          <PcPicture />
          <Paragraph className="text-center">{t("matching.description")}</Paragraph>
          <Button size="lg" disabled={!gateOpen} onClick={() => setRegistering(true)}>
            {`+ ${t("matching.register-pc")}`}
          </Button>
          {!gateOpen && <Paragraph className="text-sm text-red-500">{t("matching.register-pc-note")}</Paragraph>}
        </div>
      )}
    </div>
  )
}

export function ChoosePcStep() {
  const startFinding = useMutation(orpc.matching.startFinding.mutationOptions())
  return (
    <div className="flex flex-col gap-4">
      <Paragraph className="text-lg">Chọn PC muốn đăng ký</Paragraph>
      <PcOfferCard
        actionEl={
          <Button size="lg" onClick={() => void requestThenRefresh(() => startFinding.mutateAsync({}))}>
            Đăng ký PC
          </Button>
        }
      />
    </div>
  )
}

export function FindingStep({
  matchingState,
  matchingContext,
}: {
  matchingState: MatchingRecord["state"]
  matchingContext: MatchingRecord["context"] | undefined
}) {
  const cancelFinding = useMutation(orpc.matching.cancelFinding.mutationOptions())
  const cancelWaiting = useMutation(orpc.matching.cancelWaiting.mutationOptions())
  const confirmWaiting = useMutation(orpc.matching.confirmWaiting.mutationOptions())

  const confirm = () => {
    const host = matchingContext?.match?.publicIP
    if (!host) return
    const pin = drawPin()
    // Moonlight must be listening with this PIN before the service asks the PC to pair;
    // its outcome reaches only the console.
    pairMoonlight(host, String(pin)).catch(() => {})
    void requestThenRefresh(() => confirmWaiting.mutateAsync({ pin }))
  }

  let actions = null
  if (matchingState === "finding") {
    actions = (
      <>
        <CancelButton size="lg" onClick={() => void requestThenRefresh(() => cancelFinding.mutateAsync({}))} />
        <Button size="lg" disabled>
          Đang tìm PC...
        </Button>
        <Paragraph>Ước lượng 2 phút</Paragraph>
      </>
    )
  } else if (matchingState === "waitingConfirm") {
    actions = (
      <>
        <CancelButton size="lg" onClick={() => void requestThenRefresh(() => cancelWaiting.mutateAsync({}))} />
        <Button size="lg" onClick={confirm}>
          Xác nhận kết nối PC
        </Button>
      </>
    )
  }

  return <PcOfferCard actionEl={<div className="flex items-center gap-2">{actions}</div>} />
}

export function PairingStep() {
  const { t } = useI18n()
  const cancelWaiting = useMutation(orpc.matching.cancelWaiting.mutationOptions())
  return (
    <div className="mx-8">
      <div className={BOX}>
        <PcPicture />
        <Paragraph className="text-center">{t("matching.progressing.title")}</Paragraph>
        <CancelButton size="lg" onClick={() => void requestThenRefresh(() => cancelWaiting.mutateAsync({}))} />
      </div>
    </div>
  )
}
