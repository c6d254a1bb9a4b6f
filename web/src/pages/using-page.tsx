import { useEffect } from "react"
import { useMutation } from "@tanstack/react-query"
import { useNavigate } from "@tanstack/react-router"

import { Paragraph } from "@/components/paragraph"
import { HeaderBar } from "@/components/header-bar"
import { Button } from "@/components/ui/button"
import { PcOfferCard, refreshCurrentMatching, useCurrentMatching } from "@/features/matching"
import { streamMoonlight } from "@/features/moonlight"
import { useI18n } from "@/lib/i18n"
import { orpc } from "@/lib/service/rpc"

function twoDigits(value: number): string {
  return value < 10 ? `0${value}` : String(value)
}

/** Elapsed minutes as HH:MM; hours grow past two digits rather than wrap. */
export function formatUsingTime(minutes: number): string {
  const hours = Math.floor(minutes / 60)
  const rest = Math.floor(minutes % 60)
  return `${twoDigits(hours)}:${twoDigits(rest)}`
}

export function UsingPage() {
  const { t } = useI18n()
  const navigate = useNavigate()
  const { currentMatchingQuery, matching } = useCurrentMatching()
  const stopUsing = useMutation(orpc.matching.stopUsing.mutationOptions())
  const shown = currentMatchingQuery.isSuccess
  const using = matching?.state === "using"

  // Polling alone carries the player back, on every render that is not in use.
  useEffect(() => {
    if (shown && !using) void navigate({ to: "/dashboard" })
  })

  if (!shown) return null

  const connect = () => {
    const host = matching?.context?.match?.publicIP
    if (!host) return
    // Settles only when Moonlight exits; a failure is deliberately left unhandled here.
    void streamMoonlight(host)
  }

  const stop = () => {
    stopUsing
      .mutateAsync({})
      .then(() => refreshCurrentMatching())
      .catch(() => {})
  }

  return (
    <div className="mx-8 flex flex-col">
      <HeaderBar title={t("matching.complete")} className="mb-8" titleClassName="text-lg" />
      <PcOfferCard
        actionEl={
          <>
            <div className="h-px w-full bg-border" />
            <Paragraph>
              <span className="text-gray-500">Thời gian sử dụng</span> : {formatUsingTime(matching?.context?.using?.usingMinutes ?? 0)}
            </Paragraph>
            <div className="my-2 flex gap-2">
              <Button size="lg" onClick={connect}>
                {t("matching.connect")}
              </Button>
              <Button size="lg" variant="destructive" onClick={stop}>
                {t("matching.stop")}
              </Button>
            </div>
          </>
        }
      />
    </div>
  )
}
