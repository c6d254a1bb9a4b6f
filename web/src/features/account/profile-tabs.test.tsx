import "@testing-library/jest-dom/vitest"
import { cleanup, render, screen } from "@testing-library/react"
import userEvent from "@testing-library/user-event"
import { afterEach, expect, test } from "vitest"
import { installFakeBridge, json } from "@/lib/service/testing"
import { ProfileTabs } from "./profile-tabs"

afterEach(cleanup)

test("the password tab opens with an empty form every time", async () => {
  const bridge = installFakeBridge(() => json(200, { session: { id: "s" }, user: { name: "Ana", email: "ana@example.com" } }))
  try {
    const user = userEvent.setup()
    render(<ProfileTabs />)
    await user.click(screen.getByRole("tab", { name: "Bảo mật" }))
    await user.type(screen.getByLabelText("Mật khẩu hiện tại"), "half-typed")
    await user.click(screen.getByRole("tab", { name: "Tài khoản" }))
    expect(await screen.findByText("Ana")).toBeInTheDocument()
    await user.click(screen.getByRole("tab", { name: "Bảo mật" }))
    expect(screen.getByLabelText("Mật khẩu hiện tại")).toHaveValue("")
  } finally {
    bridge.uninstall()
  }
})
