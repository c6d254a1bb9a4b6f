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
  try {
    render(<LoginForm onSwitchToSignUp={() => {}} />)
    const user = userEvent.setup()
    await user.type(await screen.findByLabelText("Email"), "ana@example.com")
    await user.click(screen.getByRole("button", { name: "Đăng nhập" }))
    await new Promise((settle) => setTimeout(settle, 50))
  } finally {
    for (const type of types) window.removeEventListener(type, record)
    bridge.uninstall()
  }
  expect(events).toEqual([])
})
