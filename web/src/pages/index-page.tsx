import { useNavigate } from "@tanstack/react-router"
import { useEffect, useRef } from "react"
import { authClient } from "@/lib/service/auth"

/** "/": sends the player on once the session is known, and only once. */
export function IndexPage() {
  const { data, isPending } = authClient.useSession()
  const navigate = useNavigate()
  // A later read (after a sign-in elsewhere, say) must not start a second navigation.
  const redirected = useRef(false)
  useEffect(() => {
    if (isPending || redirected.current) return
    redirected.current = true
    void navigate({ to: data ? "/dashboard" : "/login" })
  }, [data, isPending, navigate])
  return isPending ? null : <div />
}
