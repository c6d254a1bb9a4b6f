import "@testing-library/jest-dom/vitest"
import { cleanup, render, screen, waitFor } from "@testing-library/react"
import userEvent from "@testing-library/user-event"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge, type FakeRequest } from "@/lib/service/testing"

// Hoisted, so the modules imported anew for each test see the same mocks as the test.
const { toast, navigate } = vi.hoisted(() => ({
  toast: Object.assign(() => 0, { success: vi.fn(), error: vi.fn() }),
  navigate: vi.fn(),
}))
vi.mock("sonner", () => ({ toast }))
vi.mock("@tanstack/react-router", async (original) => ({ ...(await original<object>()), useNavigate: () => navigate }))

let bridge: FakeBridge
let answers: Record<string, (request: FakeRequest) => FakeAnswer>
let LoginForm: typeof import("./login-form").LoginForm
let SignUpForm: typeof import("./sign-up-form").SignUpForm

// A fresh page per test: a new auth client, whose session store no earlier test's sign-in or
// sign-up can still be reading into.
beforeEach(async () => {
  vi.resetModules()
  ;({ LoginForm } = await import("./login-form"))
  ;({ SignUpForm } = await import("./sign-up-form"))
  answers = { "/get-session": () => json(200, null) }
  bridge = installFakeBridge((request) => {
    const answer = answers[new URL(request.url).pathname.replace("/api/auth", "")]
    return answer ? answer(request) : json(404, { message: "unknown" })
  })
})

afterEach(() => {
  cleanup()
  bridge.uninstall()
  vi.clearAllMocks()
})

const sent = (path: string) => bridge.requests.filter((r) => r.url.endsWith(`/api/auth${path}`)).map((r) => JSON.parse(r.body!))

async function fill(values: Record<string, string>) {
  const user = userEvent.setup()
  // The form shows once the session has been read.
  await screen.findByLabelText(Object.keys(values)[0])
  for (const [label, value] of Object.entries(values)) if (value) await user.type(screen.getByLabelText(label), value)
  return user
}

/** The red messages under each field, by label. */
function messages(labels: string[]) {
  return Object.fromEntries(
    labels.map((label) => {
      const texts = [...screen.getByLabelText(label).parentElement!.querySelectorAll("p")].map((p) => p.textContent)
      return [label, texts]
    }),
  )
}

const EMAIL = "Invalid email address"

describe("LoginForm validation", () => {
  test.each([
    { name: "valid values", Email: "ana@example.com", Password: "12345678", shown: { Email: [], Password: [] } },
    { name: "empty fields", Email: "", Password: "", shown: { Email: [EMAIL], Password: ["Password must be at least 8 characters"] } },
    { name: "a 7-character password", Email: "ana@example.com", Password: "1234567", shown: { Email: [], Password: ["Password must be at least 8 characters"] } },
    { name: "a single-label domain", Email: "ana@localhost", Password: "12345678", shown: { Email: [EMAIL], Password: [] } },
    { name: "a local part ending in a dot", Email: "ana.@example.com", Password: "12345678", shown: { Email: [EMAIL], Password: [] } },
    { name: "two dots together", Email: "ana..b@example.com", Password: "12345678", shown: { Email: [EMAIL], Password: [] } },
    { name: "a one-letter last label", Email: "ana@example.c", Password: "12345678", shown: { Email: [EMAIL], Password: [] } },
    { name: "the local part's allowed signs", Email: "a_n'a+b-c.d@mail-1.example.vn", Password: "12345678", shown: { Email: [], Password: [] } },
  ])("$name", async ({ Email, Password, shown }) => {
    render(<LoginForm onSwitchToSignUp={() => {}} />)
    const user = await fill({ Email, Password })
    await user.click(screen.getByRole("button", { name: "Đăng nhập" }))
    await waitFor(() => expect(messages(["Email", "Password"])).toEqual(shown))
    const valid = shown.Email.length + shown.Password.length === 0
    await waitFor(() => expect(sent("/sign-in/email")).toEqual(valid ? [{ email: Email, password: Password, callbackURL: "/" }] : []))
  })

  test("a field's message goes when that field is edited and comes back on the next submit", async () => {
    render(<LoginForm onSwitchToSignUp={() => {}} />)
    const user = await fill({ Email: "ana@example.com" })
    const submit = screen.getByRole("button", { name: "Đăng nhập" })
    await user.click(submit)
    await screen.findByText("Password must be at least 8 characters")
    await user.type(screen.getByLabelText("Password"), "1")
    expect(screen.queryByText("Password must be at least 8 characters")).toBeNull()
    await user.click(submit)
    await screen.findByText("Password must be at least 8 characters")
  })

  test("moving between fields without editing them keeps their messages", async () => {
    render(<LoginForm onSwitchToSignUp={() => {}} />)
    const user = await fill({ Email: "" })
    await user.click(screen.getByRole("button", { name: "Đăng nhập" }))
    await screen.findByText("Password must be at least 8 characters")
    await user.click(screen.getByLabelText("Email"))
    await user.click(screen.getByLabelText("Password"))
    await user.click(document.body)
    expect(messages(["Email", "Password"])).toEqual({ Email: [EMAIL], Password: ["Password must be at least 8 characters"] })
  })
})

describe("LoginForm answers", () => {
  test.each([
    { name: "a wrong password", answer: () => json(401, { code: "INVALID_EMAIL_OR_PASSWORD", message: "Invalid email or password" }, "Unauthorized"), toast: "Hệ thống đang bận, vui lòng thử lại sau." },
    { name: "an unverified account", answer: () => json(403, { code: "EMAIL_NOT_VERIFIED", message: "Email not verified" }, "Forbidden"), toast: "Hệ thống đang bận, vui lòng thử lại sau." },
    {
      name: "no answer at all",
      answer: () => {
        throw "Could not connect to server"
      },
      toast: null,
    },
  ])("$name: toast $toast, values kept, button back", async ({ answer, toast: text }) => {
    answers["/sign-in/email"] = answer
    render(<LoginForm onSwitchToSignUp={() => {}} />)
    const user = await fill({ Email: "ana@example.com", Password: "wrong-pass" })
    await user.click(screen.getByRole("button", { name: "Đăng nhập" }))
    await waitFor(() => expect(screen.getByRole("button", { name: "Đăng nhập" })).toBeEnabled())
    expect(vi.mocked(toast.error).mock.calls.map((call) => call[0])).toEqual(text ? [text] : [])
    expect(toast.success).not.toHaveBeenCalled()
    expect([screen.getByLabelText("Email"), screen.getByLabelText("Password")].map((input) => (input as HTMLInputElement).value)).toEqual([
      "ana@example.com",
      "wrong-pass",
    ])
  })
})

describe("SignUpForm validation", () => {
  test.each([
    { name: "valid values with a 7-character password", Name: "An", Email: "an@example.com", Password: "1234567", shown: { Name: [], Email: [], Password: [] } },
    { name: "a 6-character password", Name: "An", Email: "an@example.com", Password: "123456", shown: { Name: [], Email: [], Password: [] } },
    {
      name: "empty fields",
      Name: "",
      Email: "",
      Password: "",
      shown: { Name: ["Name must be at least 2 characters"], Email: [EMAIL], Password: ["Password must be at least 6 characters"] },
    },
    { name: "a one-letter name and 5-character password", Name: "A", Email: "an@example.com", Password: "12345", shown: { Name: ["Name must be at least 2 characters"], Email: [], Password: ["Password must be at least 6 characters"] } },
    { name: "a single-label domain", Name: "An", Email: "an@localhost", Password: "123456", shown: { Name: [], Email: [EMAIL], Password: [] } },
    { name: "a local part beginning with a dot", Name: "An", Email: ".an@example.com", Password: "123456", shown: { Name: [], Email: [EMAIL], Password: [] } },
  ])("$name", async ({ Name, Email, Password, shown }) => {
    answers["/sign-up/email"] = () => json(200, { token: "t", user: { name: Name, email: Email } })
    render(<SignUpForm onSwitchToSignIn={() => {}} />)
    const user = await fill({ Name, Email, Password })
    await user.click(screen.getByRole("button", { name: "Đăng ký" }))
    await waitFor(() => expect(messages(["Name", "Email", "Password"])).toEqual(shown))
    const valid = Object.values(shown).every((list) => list.length === 0)
    await waitFor(() => expect(sent("/sign-up/email")).toEqual(valid ? [{ email: Email, password: Password, name: Name }] : []))
  })
})

describe("SignUpForm answers", () => {
  test("success reads the new session, then navigates to the dashboard and raises its toast", async () => {
    const events: string[] = []
    answers["/sign-up/email"] = () => json(200, { token: "t", user: { name: "An", email: "an@example.com" } })
    render(<SignUpForm onSwitchToSignIn={() => {}} />)
    const user = await fill({ Name: "An", Email: "an@example.com", Password: "123456" })
    answers["/get-session"] = () => {
      events.push("session read")
      return json(200, { session: { id: "s" }, user: { name: "An", email: "an@example.com" } })
    }
    navigate.mockImplementation(async ({ to }) => void events.push(`navigate ${to}`))
    vi.mocked(toast.success).mockImplementation((text) => (events.push(`toast ${text}`), 1))
    await user.click(screen.getByRole("button", { name: "Đăng ký" }))
    await waitFor(() => expect(events).toContain("toast Vui lòng truy cập email của bạn để kích hoạt tài khoản"))
    expect(events.slice(0, 3)).toEqual(["session read", "navigate /dashboard", "toast Vui lòng truy cập email của bạn để kích hoạt tài khoản"])
  })

  test.each([
    { name: "the service's message", answer: json(422, { code: "USER_ALREADY_EXISTS", message: "User already exists" }, "Unprocessable Entity"), text: "User already exists" },
    { name: "the status text when the message is empty", answer: json(500, { message: "" }, "Internal Server Error"), text: "Internal Server Error" },
  ])("a refusal shows $name and keeps the values", async ({ answer, text }) => {
    answers["/sign-up/email"] = () => answer
    render(<SignUpForm onSwitchToSignIn={() => {}} />)
    const user = await fill({ Name: "An", Email: "an@example.com", Password: "123456" })
    await user.click(screen.getByRole("button", { name: "Đăng ký" }))
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(text))
    expect(navigate).not.toHaveBeenCalled()
    expect((screen.getByLabelText("Name") as HTMLInputElement).value).toBe("An")
  })
})
