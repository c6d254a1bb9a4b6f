import "@testing-library/jest-dom/vitest"
import { act, cleanup, render, screen } from "@testing-library/react"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "@/lib/service/testing"

const navigate = vi.fn()
vi.mock("@tanstack/react-router", async (original) => ({ ...(await original<object>()), useNavigate: () => navigate }))

const SIGNED_IN = { session: { id: "s1", userId: "u1" }, user: { name: "Ana", email: "ana@example.com" } }

let bridge: FakeBridge
let sessionAnswer: () => FakeAnswer | Promise<FakeAnswer>

// A fresh page per test: new modules, so a new auth client with an empty session store.
beforeEach(() => {
  vi.useFakeTimers()
  vi.resetModules()
  navigate.mockClear()
  bridge = installFakeBridge(() => sessionAnswer())
})

afterEach(() => {
  cleanup()
  bridge.uninstall()
  vi.useRealTimers()
})

const settle = () => act(() => vi.advanceTimersByTimeAsync(50))

describe("SessionGuard", () => {
  test.each([
    { name: "still reading", answer: () => new Promise<FakeAnswer>(() => {}), shown: "waiting", navigations: [] },
    { name: "signed in", answer: () => json(200, SIGNED_IN), shown: "content", navigations: [] },
    { name: "signed out", answer: () => json(200, null), shown: "content", navigations: [[{ to: "/login" }]] },
    { name: "a failed read", answer: () => json(500, { message: "boom" }), shown: "content", navigations: [[{ to: "/login" }]] },
    {
      name: "a read the bridge could not make",
      answer: () => {
        throw "Could not connect to server"
      },
      shown: "content",
      navigations: [[{ to: "/login" }]],
    },
  ])("$name: shows the $shown, navigations $navigations", async ({ answer, shown, navigations }) => {
    sessionAnswer = answer
    const { SessionGuard } = await import("./session-guard")
    render(
      <SessionGuard placeholder="waiting">
        <p>content</p>
      </SessionGuard>,
    )
    await settle()
    expect(document.body).toHaveTextContent(new RegExp(`^${shown}$`))
    expect(navigate.mock.calls).toEqual(navigations)
  })
})

describe("IndexPage", () => {
  test.each([
    ["signed in", SIGNED_IN, null, "/dashboard"],
    ["signed out", null, SIGNED_IN, "/login"],
  ])("%s: navigates to its target once, a later read changing nothing", async (_, first, later, target) => {
    sessionAnswer = () => json(200, first)
    const { IndexPage } = await import("@/pages/index-page")
    const { authClient } = await import("@/lib/service/auth")
    function Probe() {
      const { refetch } = authClient.useSession()
      return (
        <>
          <IndexPage />
          <button onClick={() => void refetch()}>read again</button>
        </>
      )
    }
    const { container } = render(<Probe />)
    expect(container.querySelector("div")).toBeNull()
    await settle()
    expect(navigate.mock.calls).toEqual([[{ to: target }]])

    sessionAnswer = () => json(200, later)
    await act(async () => screen.getByText("read again").click())
    await settle()
    expect(navigate.mock.calls).toEqual([[{ to: target }]])
  })
})
