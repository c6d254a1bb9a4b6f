import { kBroadcastChannel, kOnlineManager, type BroadcastChannel, type OnlineManager } from "better-auth/client"
import { createAuthClient } from "better-auth/react"
import type { BetterFetchPlugin } from "@better-fetch/fetch"
import { SERVICE_ORIGIN } from "@/lib/settings"
import { nativeFetch } from "./native-fetch"

// The program has one window, so there is no other tab to tell about a sign-out (the library
// would write that into local storage), and the session is read again only after the page's
// own sign-in, sign-up and sign-out, or on `refetch`: never on focus, a timer or reconnection.
const oneWindow: BroadcastChannel = { post() {}, subscribe: () => () => {}, setup: () => () => {} }
const alwaysOnline: OnlineManager = { isOnline: true, setOnline() {}, subscribe: () => () => {}, setup: () => () => {} }
Object.assign(globalThis, { [kBroadcastChannel]: oneWindow, [kOnlineManager]: alwaysOnline })

/**
 * Where a sign-in answer may send the window: a path of this page or an address of the service.
 * Anything else lands on "/", so an answer can never take the window, bridge and all, elsewhere.
 */
export function redirectTarget(url: string): string {
  // Judge the address as the window will read it: the parser drops tabs and line breaks
  // anywhere and blanks at either end, so "/\t/host" would otherwise pass as a path.
  const read = url.replace(/[\t\n\r]/g, "").replace(/^[\u0000-\u0020]+|[\u0000-\u0020]+$/g, "")
  if (read.startsWith("/") && read[1] !== "/" && read[1] !== "\\") return read
  try {
    if (new URL(url).origin === SERVICE_ORIGIN) return url
  } catch {
    // not an address at all
  }
  return "/"
}

// Takes the place of the library's own redirect step, which lets any scheme but three through.
const redirect: BetterFetchPlugin = {
  id: "redirect",
  name: "Redirect",
  hooks: {
    onSuccess(context) {
      const data = context.data as { redirect?: unknown; url?: unknown } | null
      if (data?.redirect && typeof data.url === "string" && data.url) window.location.href = redirectTarget(data.url)
    },
  },
}

export const authClient = createAuthClient({
  baseURL: SERVICE_ORIGIN,
  disableDefaultFetchPlugins: true,
  fetchOptions: { credentials: "include", customFetchImpl: nativeFetch, plugins: [redirect] },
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
