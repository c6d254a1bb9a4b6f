import { cleanup, render, screen } from "@testing-library/react"
import userEvent from "@testing-library/user-event"
import { afterEach, expect, test, vi } from "vitest"
import { installFakeBridge, json } from "@/lib/service/testing"
import { LoginForm } from "./login-form"

vi.mock("@tanstack/react-router", async (original) => ({ ...(await original<object>()), useNavigate: () => () => {} }))

// Its own file: the form library's connection attempts give up after a few, so only a fresh page shows them.
afterEach(cleanup)

test("a form in use sends nothing towards a developer tool", async () => {
  const bridge = installFakeBridge(() => json(200, null))
  const events: string[] = []
  const record = (event: Event) => void events.push(event.type)
  const types = ["tanstack-connect", "tanstack-dispatch-event"]
  for (const type of types) window.addEventListener(type, record)
  vi.useFakeTimers({ shouldAdvanceTime: true })
  try {
    render(<LoginForm onSwitchToSignUp={() => {}} />)
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime })
    await user.type(await screen.findByLabelText("Email"), "ana@example.com")
    await user.click(screen.getByRole("button", { name: "Đăng nhập" }))
    // Past the library's 300 ms throttle of form states and its five connection attempts, 300 ms apart.
    await vi.advanceTimersByTimeAsync(2000)
  } finally {
    vi.useRealTimers()
    for (const type of types) window.removeEventListener(type, record)
    bridge.uninstall()
  }
  expect(events).toEqual([])
})
