import { useNavigate } from "@tanstack/react-router"
import { useEffect, type ReactNode } from "react"
import { authClient } from "@/lib/service/auth"

/**
 * Reads the session for a page that needs a signed-in player and sends the player to "/login"
 * once the read has ended without one. The check runs after rendering, so such a page renders
 * its content once before the navigation takes effect.
 */
export function useSessionGuard() {
  const session = authClient.useSession()
  const navigate = useNavigate()
  const { data, isPending } = session
  useEffect(() => {
    if (!isPending && !data) void navigate({ to: "/login" })
  }, [data, isPending, navigate])
  return session
}

/** Shows `placeholder` while the session is read, then `children`. */
export function SessionGuard({ placeholder, children }: { placeholder: ReactNode; children: ReactNode }) {
  const { isPending } = useSessionGuard()
  return <>{isPending ? placeholder : children}</>
}
