import { act, renderHook } from "@testing-library/react"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { SERVICE_ORIGIN } from "@/lib/settings"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge, type FakeRequest } from "./testing"

const AUTH = `${SERVICE_ORIGIN}/api/auth`
const SIGNED_IN = { session: { id: "s1", userId: "u1" }, user: { name: "Ana", email: "ana@example.com" } }

type AuthModule = typeof import("./auth")
let authClient: AuthModule["authClient"]
let bridge: FakeBridge
let answers: Record<string, () => FakeAnswer>

// Every test starts from a fresh page: a new client with an empty session store.
beforeEach(async () => {
  vi.useFakeTimers()
  vi.resetModules()
  answers = { "/get-session": () => json(200, null) }
  bridge = installFakeBridge((request) => {
    const answer = answers[new URL(request.url).pathname.slice("/api/auth".length)]
    if (!answer) return json(404, { message: "unknown" })
    return answer()
  })
  ;({ authClient } = (await import("./auth")) as AuthModule)
})

afterEach(() => {
  bridge.uninstall()
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const sessionReads = () => bridge.requests.filter((r) => r.url === `${AUTH}/get-session`)
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms))

async function renderSession() {
  const hook = renderHook(() => authClient.useSession())
  await settle()
  return hook
}

describe("session store", () => {
  test("the first subscriber starts one read that every later subscriber shares", async () => {
    answers["/get-session"] = () => json(200, SIGNED_IN)
    const first = renderHook(() => authClient.useSession())
    expect(first.result.current).toMatchObject({ data: null, isPending: true })
    const second = renderHook(() => authClient.useSession())
    await settle()
    expect(sessionReads()).toEqual([{ method: "GET", url: `${AUTH}/get-session`, headers: [], body: null }])
    for (const { result } of [first, second]) {
      expect(result.current).toMatchObject({ data: SIGNED_IN, error: null, isPending: false, isRefetching: false })
    }
  })

  test.each([
    ["sign-in", () => authClient.signIn.email({ email: "ana@example.com", password: "secret123", callbackURL: "/" }), "/sign-in/email", { email: "ana@example.com", password: "secret123", callbackURL: "/" }],
    ["sign-up", () => authClient.signUp.email({ email: "ana@example.com", password: "secret1", name: "Ana" }), "/sign-up/email", { email: "ana@example.com", password: "secret1", name: "Ana" }],
    ["sign-out", () => authClient.signOut(), "/sign-out", {}],
  ] as const)("a successful %s posts its body and reads the session again 10 ms after the answer", async (_, call, path, body) => {
    const { result } = await renderSession()
    answers[path] = () => json(200, { token: "t", user: SIGNED_IN.user })
    answers["/get-session"] = () => json(200, path === "/sign-out" ? null : SIGNED_IN)

    await act(async () => {
      await call()
    })
    const sent = bridge.requests.find((r) => r.url === `${AUTH}${path}`) as FakeRequest
    expect([sent.method, JSON.parse(sent.body!), sent.headers]).toEqual(["POST", body, [["content-type", "application/json"]]])
    await settle(9)
    expect(sessionReads()).toHaveLength(1)
    await settle(1)
    expect(sessionReads()).toHaveLength(2)
    expect(result.current).toMatchObject({ data: path === "/sign-out" ? null : SIGNED_IN, isPending: false })
  })

  test("a refused sign-in calls its error hook with the answer's members and reads nothing", async () => {
    await renderSession()
    answers["/sign-in/email"] = () => json(401, { code: "INVALID_EMAIL_OR_PASSWORD", message: "Invalid email or password" }, "Unauthorized")
    const onError = vi.fn()
    const outcome = await act(() => authClient.signIn.email({ email: "a@b.co", password: "wrong-pass", callbackURL: "/" }, { onError }))
    expect(onError.mock.calls[0][0].error).toMatchObject({ message: "Invalid email or password", status: 401, statusText: "Unauthorized" })
    expect(outcome.data).toBeNull()
    await settle(50)
    expect(sessionReads()).toHaveLength(1)
  })

  test.each([
    ["an HTTP failure", () => json(500, { message: "boom" })],
    ["a bridge failure", () => {
      throw "Could not connect to server"
    }],
  ])("%s of a later read leaves no session behind", async (_, failure) => {
    answers["/get-session"] = () => json(200, SIGNED_IN)
    const { result } = await renderSession()
    expect(result.current.data).toEqual(SIGNED_IN)
    answers["/get-session"] = failure
    await act(async () => {
      await result.current.refetch()
    })
    expect(result.current).toMatchObject({ data: null, isPending: false })
    expect(result.current.error).toBeTruthy()
  })

  test("a subscriber that comes back after all have gone causes no read", async () => {
    answers["/get-session"] = () => json(200, SIGNED_IN)
    const first = await renderSession()
    first.unmount()
    await settle(1500)
    answers["/get-session"] = () => {
      throw "Could not connect to server"
    }
    const { result } = await renderSession()
    await settle(50)
    expect(sessionReads()).toHaveLength(1)
    expect(result.current).toMatchObject({ data: SIGNED_IN, isPending: false })
  })

  test("neither focus nor reconnection reads the session again", async () => {
    await renderSession()
    await act(async () => {
      document.dispatchEvent(new Event("visibilitychange"))
      window.dispatchEvent(new Event("focus"))
      window.dispatchEvent(new Event("offline"))
      window.dispatchEvent(new Event("online"))
    })
    await settle(10_000)
    expect(sessionReads()).toHaveLength(1)
  })
})

describe("sign-in redirect", () => {
  test.each([
    [{ redirect: true, url: "/" }, ["onSuccess", "load /"]],
    [{ redirect: false, url: "/" }, ["onSuccess"]],
    [{ redirect: true }, ["onSuccess"]],
    [{ redirect: true, url: "/dashboard?x=1" }, ["onSuccess", "load /dashboard?x=1"]],
    [{ redirect: true, url: `${SERVICE_ORIGIN}/welcome` }, ["onSuccess", `load ${SERVICE_ORIGIN}/welcome`]],
    [{ redirect: true, url: "https://elsewhere.example/" }, ["onSuccess", "load /"]],
    [{ redirect: true, url: "file:///etc/passwd" }, ["onSuccess", "load /"]],
    [{ redirect: true, url: "//elsewhere.example/" }, ["onSuccess", "load /"]],
    [{ redirect: true, url: "/\\elsewhere.example/" }, ["onSuccess", "load /"]],
    // The address parser drops tabs and line breaks, which would turn these into "//elsewhere...".
    [{ redirect: true, url: "/\t/elsewhere.example/" }, ["onSuccess", "load /"]],
    [{ redirect: true, url: "/\n/elsewhere.example/" }, ["onSuccess", "load /"]],
    [{ redirect: true, url: "/\r\\elsewhere.example/" }, ["onSuccess", "load /"]],
    [{ redirect: true, url: "javascript:alert(1)" }, ["onSuccess", "load /"]],
    [{ redirect: true, url: `${SERVICE_ORIGIN}.elsewhere.example/` }, ["onSuccess", "load /"]],
  ])("answer %j", async (answer, expected) => {
    const events: string[] = []
    vi.stubGlobal("location", {
      get href() {
        return "velmora://localhost/login"
      },
      set href(url: string) {
        events.push(`load ${url}`)
      },
    })
    answers["/sign-in/email"] = () => json(200, { ...answer, token: "t", user: SIGNED_IN.user })
    await authClient.signIn.email({ email: "ana@example.com", password: "secret123", callbackURL: "/" }, { onSuccess: () => void events.push("onSuccess") })
    expect(events).toEqual(expected)
  })
})
