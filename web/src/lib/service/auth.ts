import { kBroadcastChannel, kOnlineManager, type BroadcastChannel, type OnlineManager } from "better-auth/client"
import { createAuthClient } from "better-auth/react"
import { SERVICE_ORIGIN } from "@/lib/settings"
import { nativeFetch } from "./native-fetch"

// The program has one window, so there is no other tab to tell about a sign-out (the library
// would write that into local storage), and the session is read again only after the page's
// own sign-in, sign-up and sign-out, or on `refetch`: never on focus, a timer or reconnection.
const oneWindow: BroadcastChannel = { post() {}, subscribe: () => () => {}, setup: () => () => {} }
const alwaysOnline: OnlineManager = { isOnline: true, setOnline() {}, subscribe: () => () => {}, setup: () => () => {} }
Object.assign(globalThis, { [kBroadcastChannel]: oneWindow, [kOnlineManager]: alwaysOnline })

export const authClient = createAuthClient({
  baseURL: SERVICE_ORIGIN,
  fetchOptions: { credentials: "include", customFetchImpl: nativeFetch },
  sessionOptions: { refetchOnWindowFocus: false },
})

// A read that failed leaves no session behind, so the guarded pages send the player to sign in
// instead of showing a session the service could not confirm.
const session = authClient.$store.atoms.session
const storeSession = session.set.bind(session)
session.set = (value: { data: unknown; error: unknown }) => storeSession(value.error ? { ...value, data: null } : value)

// The library reads the session again whenever the store regains a subscriber after losing its
// last one (leaving "/dashboard" for "/using" and coming back). The first subscriber therefore
// leaves one listener of its own behind, so the store stays mounted for the life of the page.
const listen = session.listen.bind(session)
let kept = false
session.listen = (listener) => {
  const off = listen(listener)
  if (!kept) {
    kept = true
    listen(() => {})
  }
  return off
}
