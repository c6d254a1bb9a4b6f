// The player's road in the real window: sign-in, renting a PC, pairing and streaming through
// the Moonlight double, stopping, and a deposit through the service double's checkout page.
import assert from "node:assert/strict"
import path from "node:path"
import { after, before, describe, test } from "node:test"
import { ORIGIN, startSession, until } from "./lib/driver.mjs"
import { moonlight, startService, signUpThroughBridge } from "./lib/service.mjs"

const EMAIL = "player@velmora.test"
const PASSWORD = "correct-horse-battery"
const PC = "10.20.30.40"
// One poll is 5 s; a step the service took shows at the latest one poll later, plus what a
// loaded machine takes to draw it.
const NEXT_POLL = { timeout: 30000, interval: 200 }

// Set VELMORA_LOOK_DIR to keep pictures of the pages for a look at their layout.
const LOOK_DIR = process.env.VELMORA_LOOK_DIR

async function look(session, name) {
  if (!LOOK_DIR) return
  // The picture shows what was last painted: let the dialog's animations end and a frame pass.
  await session.evaluate(`
    await Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => {})))
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))
  `)
  await session.screenshot(path.join(LOOK_DIR, `${name}.png`))
}




const press = (session, text, tag = "button") => session.press(text, tag, NEXT_POLL)
const pathname = (session) => session.execute("return location.pathname")
const pageText = (session) => session.execute("return document.body.innerText")
const toasts = (session) => session.execute("return document.querySelectorAll('[data-sonner-toast]').length")

// The response bodies the page reads, as the native side delivers them on the page's channels:
// the test's own record, since the page keeps none.
const RECORD_BODIES = `
  const hub = window.__VELMORA_CHANNEL__
  const deliver = hub.deliver.bind(hub)
  const decoder = new TextDecoder()
  window.__bodies = []
  hub.deliver = (id, message) => {
    if (typeof message !== "string") window.__bodies.push(decoder.decode(message.subarray(0, message.length - 1)))
    deliver(id, message)
  }
  return true
`
// Joined, so a text split across two messages is still found.
const bodies = async (session) => ((await session.execute("return window.__bodies ?? []")) ?? []).join("")

describe("the player's pages", () => {
  let service
  let run

  before(async () => {
    service = await startService(["--find-delay-ms", "-1", "--pair-delay-ms", "-1", "--pc-address", PC])
    moonlight.configure({ stdout: "moonlight double\n" })
    run = await startSession()
    // The sign-up is the service's own auth endpoint, reached through the native fetch layer
    // as the page's auth client would; the session cookie lands in the native jar.
    assert.equal(await signUpThroughBridge(run.session, service.origin, EMAIL, PASSWORD, "Player"), 200)
  })

  after(async () => {
    await run?.stop()
    await service?.stop()
    moonlight.reset()
  })

  test("the whole road: register, confirm with a PIN, stream, stop", async () => {
    const { session } = run
    await service.control("balance", { email: EMAIL, balance: 150000 })
    await session.load(`${ORIGIN}/`)
    await until("the dashboard", async () => (await pathname(session)) === "/dashboard", NEXT_POLL)
    await until("an open register gate", async () => !(await pageText(session)).includes("Yêu cầu số dư tối thiểu"), NEXT_POLL)
    await look(session, "dashboard")

    await press(session, "+ Đăng ký PC mới")
    await press(session, "Đăng ký PC")
    await until("the finding step", () => session.byText("button", "Đang tìm PC..."), NEXT_POLL)
    assert.equal((await service.control("inspect", { email: EMAIL })).matching.state, "finding")

    await service.control("advance", { email: EMAIL })
    await until("the offer", () => session.byText("button", "Xác nhận kết nối PC"), NEXT_POLL)
    await look(session, "offer-card")
    await press(session, "Xác nhận kết nối PC")

    const paired = await until("the pairing", async () => {
      const inspected = await service.control("inspect", { email: EMAIL })
      return inspected.matching?.state === "pairing" && moonlight.runs().length === 1 && inspected
    })
    assert.match(String(paired.pin), /^[1-9]\d{3}$/)
    assert.deepEqual(moonlight.runs()[0], ["pair", PC, "--pin", String(paired.pin)])
    await until("the pairing step", async () => (await pageText(session)).includes("tiến trình đang xử lý"), NEXT_POLL)

    await service.control("advance", { email: EMAIL })
    await service.control("advance", { email: EMAIL, minutes: 65 })
    await until("the running session", async () => (await pathname(session)) === "/using", NEXT_POLL)
    await until("the elapsed time", async () => (await pageText(session)).includes("01:05"), NEXT_POLL)
    await look(session, "using")

    await press(session, "Truy cập PC")
    await until("the stream run", () => moonlight.runs().length === 2)
    assert.deepEqual(moonlight.runs()[1], [
      "stream", PC, "Desktop", "--1080", "--fps", "60", "--bitrate", "20000",
      "--audio-config", "stereo", "--multi-controller", "--no-quit-after", "--vsync",
    ])

    await press(session, "Kết thúc (Tắt máy)")
    await until("the dashboard again", async () => (await pathname(session)) === "/dashboard", NEXT_POLL)
    assert.equal((await service.control("inspect", { email: EMAIL })).matching.state, "final")
    await until("the register step", () => session.byText("button", "+ Đăng ký PC mới"), NEXT_POLL)
  })

  test("a failed request leaves the panel as it was, with no message", async () => {
    const { session } = run
    await service.control("balance", { email: EMAIL, balance: 150000 })
    await service.control("matching", { email: EMAIL, state: "finding", publicIP: null })
    await session.load(`${ORIGIN}/dashboard`)
    await until("the finding step", () => session.byText("button", "Đang tìm PC..."), NEXT_POLL)
    assert.equal(await session.execute(RECORD_BODIES), true)
    await service.control("fail", { procedure: "matching.cancelFinding", message: "e2e-cancel-refused" })

    await press(session, "Hủy bỏ")
    const failed = await until("the failed cancel", async () => {
      const at = (await bodies(session)).indexOf("e2e-cancel-refused")
      return at >= 0 && at + 1
    })
    // The next read of the record, by the poll: a failure skips the re-read after the request.
    await until("the next poll", async () => (await bodies(session)).includes('"state":"finding"', failed), NEXT_POLL)
    assert.ok(await session.byText("button", "Đang tìm PC..."))
    assert.equal(await toasts(session), 0)
    assert.equal((await service.control("inspect", { email: EMAIL })).matching.state, "finding")
    await service.control("matching", { email: EMAIL, state: null })
  })

  test("a deposit goes through the checkout page and comes back paid", async () => {
    const { session } = run
    await service.control("matching", { email: EMAIL, state: null })
    await service.control("balance", { email: EMAIL, balance: 20000 })
    await session.load(`${ORIGIN}/dashboard`)
    await press(session, "Nạp tiền")
    await until("the dialog", async () => (await pageText(session)).includes("Nạp tiền tài khoản"))
    const amount = await session.find("#naptien-amount")
    assert.equal(await session.execute("return document.activeElement?.id"), "naptien-amount")
    assert.equal(await session.request("GET", `/element/${amount}/property/value`), "50.000 đ")
    await press(session, "100.000\u00a0₫")
    await until("the chosen amount", async () => (await session.request("GET", `/element/${amount}/property/value`)) === "100.000 đ")
    await until("the chosen amount shaded", async () => (await session.execute("return document.querySelector('[aria-pressed=true]')?.textContent")) === "100.000\u00a0₫")
    await look(session, "deposit-dialog")

    await press(session, "Thanh toán")
    await until("the checkout page", async () => (await session.url()).startsWith(`${service.origin}/checkout/`))
    const code = (await session.url()).split("/").pop()
    await session.click(await session.find("#pay"))
    await until("the return route", async () => (await session.url()) === `${ORIGIN}/paymentReturn/${code}`)
    await until("the paid card", async () => (await pageText(session)).includes("Nạp tiền thành công"), NEXT_POLL)
    assert.equal((await service.control("inspect", { email: EMAIL })).balance, 120000)
    await look(session, "payment-result")
  })
})
