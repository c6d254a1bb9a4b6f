import { useEffect } from "react"
import { useNavigate } from "@tanstack/react-router"

import { useCurrentMatching } from "./queries"
import { FindingStep, PairingStep, RegisterPcStep } from "./steps"

export function MatchingPanel() {
  const { currentMatchingQuery, matching } = useCurrentMatching()
  const navigate = useNavigate()
  const shown = currentMatchingQuery.isSuccess
  const using = shown && matching?.state === "using"

  // Polling alone carries the player to the running session, on every render in that state.
  useEffect(() => {
    if (using) void navigate({ to: "/using" })
  })

  if (!shown) return null
  if (!matching || matching.state === "final") return <RegisterPcStep />
  switch (matching.state) {
    case "finding":
    case "waitingConfirm":
      return <FindingStep matchingState={matching.state} matchingContext={matching.context} />
    case "pairing":
      return <PairingStep />
    default:
      return null
  }
}
