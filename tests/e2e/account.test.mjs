// The account pages, the session guards, the net-client administration page and the to-do
// sample in the real window, against the service double.
import assert from "node:assert/strict"
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs"
import path from "node:path"
import { after, before, describe, test } from "node:test"
import { ORIGIN, startSession, until } from "./lib/driver.mjs"
import { startService } from "./lib/service.mjs"

const EMAIL = "ana@velmora.test"
const PASSWORD = "first-pass-1"
const NEW_PASSWORD = "Second2pass"
const BUSY = "Hệ thống đang bận, vui lòng thử lại sau."
const JAR = path.join(".local", "share", "com.kuv.client", ".cookies")

// Set VELMORA_LOOK_DIR to keep pictures of the pages for a look at their layout.
const LOOK_DIR = process.env.VELMORA_LOOK_DIR

async function look(session, name) {
  if (LOOK_DIR) await session.screenshot(path.join(LOOK_DIR, `account-${name}.png`))
}




async function element(session, css) {
  return until(`the element ${css}`, () => session.find(css).catch(() => undefined))
}

async function type(session, css, text) {
  const id = await element(session, css)
  await session.request("POST", `/element/${id}/clear`, {})
  await session.request("POST", `/element/${id}/value`, { text })
}

const pathname = (session) => session.execute("return location.pathname")
const toastTexts = (session) =>
  session.execute("return [...document.querySelectorAll('[data-sonner-toast] [data-title]')].map((t) => t.textContent)")
const valueOf = (session, css) => session.execute("return document.querySelector(arguments[0])?.value ?? null", css)

async function onPath(session, wanted) {
  await until(`the path ${wanted}`, async () => (await pathname(session)) === wanted)
}

async function toastShown(session, text) {
  await until(`the toast "${text}"`, async () => (await toastTexts(session)).includes(text))
}

// Toasts of an earlier step would satisfy the next step's wait.
async function dismissToasts(session) {
  await session.execute("document.querySelectorAll('[data-sonner-toast]').forEach((t) => t.remove())")
}

async function open(session, route) {
  await session.load(`${ORIGIN}${route}`)
}

async function signIn(session, password) {
  await open(session, "/login")
  await type(session, "#field-email", EMAIL)
  await type(session, "#field-password", password)
  await session.press("Đăng nhập")
}

async function signOut(session) {
  await open(session, "/profile")
  await session.press("Đăng xuất")
  await onPath(session, "/login")
}

describe("the account pages", () => {
  let service
  let run

  before(async () => {
    service = await startService()
    run = await startSession()
  })
  after(async () => {
    await run?.stop()
    await service?.stop()
  })

  test("sign-up opens a session and lands on the dashboard", async () => {
    const { session } = run
    await open(session, "/signup")
    await type(session, "#field-name", "Ana")
    await type(session, "#field-email", EMAIL)
    await type(session, "#field-password", PASSWORD)
    await look(session, "sign-up")
    await session.press("Đăng ký")
    await onPath(session, "/dashboard")
    await toastShown(session, "Vui lòng truy cập email của bạn để kích hoạt tài khoản")
    assert.equal((await service.control("inspect", { email: EMAIL })).email, EMAIL)
  })

  test("sign-out from the profile leads to /login", async () => {
    const { session } = run
    await session.press("Tài khoản", "span")
    await onPath(session, "/profile")
    await until("the player's name", async () => (await session.execute("return document.body.innerText")).includes(EMAIL))
    await look(session, "profile")
    await session.press("Đăng xuất")
    await onPath(session, "/login")
  })

  test("a guarded path typed while signed out leads to /login", async () => {
    const { session } = run
    for (const route of ["/dashboard", "/profile", "/admin/netclient/", "/admin/billing/", "/"]) {
      await open(session, route)
      await onPath(session, "/login")
    }
  })

  test("a wrong password shows the busy toast and keeps the values", async () => {
    const { session } = run
    await dismissToasts(session)
    await signIn(session, "wrong-password")
    await toastShown(session, BUSY)
    await look(session, "sign-in-refused")
    await until("the button back", async () => !(await session.execute("return document.querySelector('button[type=submit]').disabled")))
    assert.equal(await pathname(session), "/login")
    assert.deepEqual([await valueOf(session, "#field-email"), await valueOf(session, "#field-password")], [EMAIL, "wrong-password"])
  })

  test("sign-in loads the page afresh at / and goes on to the dashboard", async () => {
    const { session } = run
    await signIn(session, PASSWORD)
    await onPath(session, "/dashboard")
    // The document itself was loaded at "/", not the sign-in page routed onwards.
    assert.equal(await session.execute("return performance.getEntriesByType('navigation')[0].name"), `${ORIGIN}/`)
  })

  test("a refused password change keeps the values; an accepted one changes the password", async () => {
    const { session } = run
    const fields = ["Nhập mật khẩu hiện tại", "Nhập mật khẩu mới", "Nhập lại mật khẩu mới"].map((p) => `input[placeholder="${p}"]`)
    await open(session, "/profile")
    await session.press("Bảo mật")
    await dismissToasts(session)

    for (const [css, text] of [[fields[0], "not-my-password"], [fields[1], NEW_PASSWORD], [fields[2], NEW_PASSWORD]]) await type(session, css, text)
    await session.press("Thay đổi mật khẩu")
    await toastShown(session, "Có lỗi xảy ra khi thay đổi mật khẩu. Vui lòng thử lại.")
    await look(session, "password-refused")
    assert.deepEqual(await Promise.all(fields.map((css) => valueOf(session, css))), ["not-my-password", NEW_PASSWORD, NEW_PASSWORD])

    await type(session, fields[0], PASSWORD)
    await session.press("Thay đổi mật khẩu")
    await toastShown(session, "Mật khẩu đã được thay đổi thành công.")
    assert.deepEqual(await Promise.all(fields.map((css) => valueOf(session, css))), ["", "", ""])

    await signOut(session)
    await dismissToasts(session)
    await signIn(session, PASSWORD)
    await toastShown(session, BUSY)
    assert.equal(await pathname(session), "/login")
    await signIn(session, NEW_PASSWORD)
    await onPath(session, "/dashboard")
  })

  test("a net client is created, then edited, and a value copied", async () => {
    const { session } = run
    const rows = () => session.execute("return [...document.querySelectorAll('tbody tr')].map((r) => [...r.cells].map((c) => c.textContent))")
    await open(session, "/admin/netclient/")
    await until("the empty table", async () => JSON.stringify(await rows()) === JSON.stringify([["No results."]]))

    await session.press("New")
    await until("the create dialog", () => session.byText("h2", "Create NetClient"))
    const inputs = (label) => `[role=dialog] input[id$="-${label}"]`
    await type(session, inputs("name"), "pc-1")
    await type(session, inputs("mac"), "AA:BB:CC:DD:EE:01")
    await type(session, inputs("lanIP"), "10.0.0.5")
    await type(session, inputs("publicIP"), "203.0.113.5")
    await session.press("Confirm")
    await until("the created row", async () => (await rows())[0]?.[0] === "pc-1")
    assert.equal(await session.execute("return document.querySelector('[role=dialog]')"), null)
    assert.deepEqual((await rows())[0], ["pc-1", "MAC:AA:BB:CC:DD:EE:01LAN IP:10.0.0.5", "203.0.113.5", "EditDisable"])

    await session.press("Edit")
    await until("the edit dialog", () => session.byText("h2", "Edit NetClient"))
    assert.equal(await valueOf(session, inputs("lanIP")), "10.0.0.5")
    await type(session, inputs("lanIP"), "10.0.0.6")
    await session.click(await element(session, "[role=dialog] [role=switch]"))
    await session.press("Confirm")
    await until("the edited row", async () => (await rows())[0]?.[3] === "EditEnable")
    assert.deepEqual((await rows()).map((row) => row.slice(0, 3)), [["pc-1", "MAC:AA:BB:CC:DD:EE:01LAN IP:10.0.0.6", "203.0.113.5"]])

    await dismissToasts(session)
    await session.click(await element(session, "tbody button[aria-label=Copy]"))
    await toastShown(session, "Coppied !")
    await until("the copied mark", () => session.execute("return document.querySelector('tbody svg.lucide-check-check') !== null"))
    await look(session, "net-clients")
    // What the clipboard holds, pasted into a field with the keyboard as a user would.
    await session.press("New")
    const field = await element(session, inputs("name"))
    await session.click(field)
    const CONTROL = "\uE009"
    await session.actions([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: CONTROL }, { type: "keyDown", value: "v" }, { type: "keyUp", value: "v" }, { type: "keyUp", value: CONTROL }] }])
    await until("the pasted value", async () => (await valueOf(session, inputs("name"))) === "AA:BB:CC:DD:EE:01")
    await session.press("Cancel")
  })

  test("a to-do is added with its blanks, toggled and deleted", async () => {
    const { session } = run
    const todos = async () => (await service.control("inspect", { email: EMAIL })).todos
    await open(session, "/todos")
    await until("the empty list", () => session.byText("p", "No todos yet. Add one above!"))
    await type(session, 'input[placeholder="Add a new task..."]', "  buy milk \uE007")
    await until("the new item", () => session.byText("label", "buy milk"))
    const [{ id }] = await todos()
    assert.deepEqual(await todos(), [{ id, text: "  buy milk ", completed: false }])
    assert.equal(await valueOf(session, 'input[placeholder="Add a new task..."]'), "")

    await session.click(await element(session, `#todo-${id}`))
    await until("the checked box", async () => (await session.execute("return document.getElementById(arguments[0]).dataset.state", `todo-${id}`)) === "checked")
    assert.deepEqual(await todos(), [{ id, text: "  buy milk ", completed: true }])
    await look(session, "todos")

    await session.click(await element(session, 'button[aria-label="Delete todo"]'))
    await until("the emptied list", () => session.byText("p", "No todos yet. Add one above!"))
    assert.deepEqual(await todos(), [])
  })

  test("the session outlives the program through the native cookie jar", async () => {
    // Read once the program has ended, so its last save of the jar is in.
    const previous = run
    await previous.stop({ keepHome: true })
    const jar = readFileSync(path.join(previous.home.home, JAR), "utf8")
    previous.home.cleanup()
    run = await startSession({
      prepareHome(home) {
        mkdirSync(path.dirname(path.join(home, JAR)), { recursive: true })
        writeFileSync(path.join(home, JAR), jar)
        chmodSync(path.join(home, JAR), 0o600)
      },
    })
    const { session } = run
    await open(session, "/")
    await onPath(session, "/dashboard")
    await open(session, "/admin/billing/")
    await until("the billing line", () => session.byText("p", 'Hello "/admin/billing/"!'))
  })
})
