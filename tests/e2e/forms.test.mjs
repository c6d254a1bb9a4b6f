// The deposit amount typed with real key presses, and the layout of the page's head, the
// sidebar's site link and the password requirements, in the real window against the double.
import assert from "node:assert/strict"
import path from "node:path"
import { after, before, describe, test } from "node:test"
import { ORIGIN, startSession, until } from "./lib/driver.mjs"
import { startService, signUpThroughBridge } from "./lib/service.mjs"

const EMAIL = "forms@velmora.test"
const PASSWORD = "forms-secret-1"
const KEY = { control: "\uE009", backspace: "\uE003", enter: "\uE007", end: "\uE010", right: "\uE014" }
// A longer address than the build's, as a real site's may be.
const LONG_SITE = "https://www.velmora-cloud-gaming.example.com/vi"

// Set VELMORA_LOOK_DIR to keep pictures of the pages for a look at their layout.
const LOOK_DIR = process.env.VELMORA_LOOK_DIR

async function look(session, name) {
  if (!LOOK_DIR) return
  // The picture shows what was last painted: let animations end and a frame pass.
  await session.evaluate(`
    await Promise.all(document.getAnimations().map((animation) => animation.finished.catch(() => {})))
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))
  `)
  await session.screenshot(path.join(LOOK_DIR, `forms-${name}.png`))
}

const pathname = (session) => session.execute("return location.pathname")
const pageText = (session) => session.execute("return document.body.innerText")

async function open(session, route) {
  await session.navigate(`${ORIGIN}${route}`)
  await until(`the page at ${route}`, async () => (await session.execute("return document.readyState")) === "complete")
}

/** Real key presses: each entry is a key, or an array of keys held together. */
function keys(session, ...presses) {
  const actions = []
  for (const press of presses) {
    const held = [press].flat()
    for (const value of held) actions.push({ type: "keyDown", value })
    for (const value of held.reverse()) actions.push({ type: "keyUp", value })
  }
  return session.actions([{ type: "key", id: "keyboard", actions }])
}

// The site link's row in the sidebar, measured as laid out.
const SITE_ROW = `
  const sidebar = document.querySelector("[data-slot=sidebar-inner]").getBoundingClientRect()
  const span = [...document.querySelectorAll("[data-slot=sidebar-content] span")].find((s) => s.classList.contains("text-orange-500"))
  const icon = span.parentElement.querySelector("svg").getBoundingClientRect()
  const text = span.getBoundingClientRect()
  return {
    icon: [icon.width, icon.height],
    // Not against either edge.
    inside: icon.left - sidebar.left >= 4 && sidebar.right - text.right >= 4,
    overflows: span.scrollWidth > span.clientWidth || span.parentElement.scrollWidth > span.parentElement.clientWidth,
    text: span.textContent,
  }
`

describe("forms and layout in the real window", () => {
  let service
  let run

  before(async () => {
    service = await startService()
    run = await startSession()
    assert.equal(await signUpThroughBridge(run.session, service.origin, EMAIL, PASSWORD, "Forms"), 200)
    await service.control("balance", { email: EMAIL, balance: 20000 })
  })
  after(async () => {
    await run?.stop()
    await service?.stop()
  })

  test("the page's head holds one title", async () => {
    const { session } = run
    await open(session, "/dashboard")
    await until("the sidebar", () => session.execute("return document.querySelector('[data-slot=sidebar-inner]') !== null"))
    assert.deepEqual(await session.execute("return [...document.head.querySelectorAll('title')].map((t) => t.textContent)"), ["kuv"])
  })

  test("an emptied deposit amount disables paying, and Enter orders nothing", async () => {
    const { session } = run
    await open(session, "/dashboard")
    await session.press("Nạp tiền")
    const amount = await until("the amount field", () => session.find("#naptien-amount").catch(() => undefined))
    const value = () => session.request("GET", `/element/${amount}/property/value`)
    const payDisabled = () => session.execute("return [...document.querySelectorAll('button')].find((b) => b.textContent === 'Thanh toán')?.disabled")
    await session.press("200.000\u00a0₫")
    await until("the chosen amount", async () => (await value()) === "200.000 đ")

    await session.click(amount)
    await keys(session, [KEY.control, "a"], KEY.backspace)
    await until("the emptied field", async () => (await value()) === "")
    assert.equal(await payDisabled(), true)
    assert.equal(await session.execute("return document.querySelector('[aria-pressed=true]')"), null)
    await look(session, "deposit-emptied")
    await keys(session, KEY.enter)

    // An order Enter wrongly placed would reach the double before this one.
    await session.press("100.000\u00a0₫")
    await until("the chosen amount", async () => (await value()) === "100.000 đ")
    await session.click(amount)
    await keys(session, KEY.enter)
    await until("the checkout page", async () => (await session.url()).startsWith(`${service.origin}/checkout/`))
    const { orders } = await service.control("orders", { email: EMAIL })
    assert.deepEqual(orders.map((order) => order.amount), [100000])
  })

  test("a digit typed after End, Control+End or a selection collapsed at the end goes in before the suffix", async () => {
    const { session } = run
    const placed = (await service.control("orders", { email: EMAIL })).orders.length
    await open(session, "/dashboard")
    await session.press("Nạp tiền")
    const amount = await until("the amount field", () => session.find("#naptien-amount").catch(() => undefined))
    const field = () => session.execute("const f = document.querySelector('#naptien-amount'); return [f.value, f.selectionStart, f.selectionEnd]")
    const ways = [
      ["End", [KEY.end]],
      ["Control+End", [[KEY.control, KEY.end]]],
      ["a collapsed selection", [[KEY.control, "a"], KEY.right]],
    ]
    for (const [way, presses] of ways) {
      await session.press("50.000\u00a0₫")
      await until("the chosen amount", async () => (await field())[0] === "50.000 đ")
      await session.click(amount)
      await keys(session, ...presses)
      // The caret stands before the suffix, where a digit goes in.
      await until(`the caret after ${way}`, async () => JSON.stringify(await field()) === JSON.stringify(["50.000 đ", 6, 6]))
      await keys(session, "9")
      await until(`the digit typed after ${way}`, async () => JSON.stringify(await field()) === JSON.stringify(["500.009 đ", 7, 7]))
    }
    await keys(session, KEY.enter)
    await until("the checkout page", async () => (await session.url()).startsWith(`${service.origin}/checkout/`))
    // Newest first.
    const { orders } = await service.control("orders", { email: EMAIL })
    assert.deepEqual(orders.slice(0, orders.length - placed).map((order) => order.amount), [500009])
  })

  test("the sidebar's site link keeps its icon's size and stays inside the sidebar, in both themes", async () => {
    const { session } = run
    for (const theme of ["dark", "light"]) {
      await open(session, "/dashboard")
      await session.execute("localStorage.setItem('vite-ui-theme', arguments[0])", theme)
      await open(session, "/dashboard")
      await until(`the ${theme} theme`, () => session.execute("return document.documentElement.classList.contains(arguments[0])", theme))
      await until("the sidebar", () => session.execute("return document.querySelector('[data-slot=sidebar-inner]') !== null"))
      const row = await session.execute(SITE_ROW)
      assert.deepEqual(row, { ...row, icon: [16, 16], inside: true, overflows: false }, theme)
      await look(session, `sidebar-${theme}`)
    }
    await session.execute(`[...document.querySelectorAll("[data-slot=sidebar-content] span")].find((s) => s.classList.contains("text-orange-500")).textContent = arguments[0]`, LONG_SITE)
    const row = await session.execute(SITE_ROW)
    assert.deepEqual(row, { icon: [16, 16], inside: true, overflows: false, text: LONG_SITE })
    await look(session, "sidebar-long-address")
    await session.execute("localStorage.removeItem('vite-ui-theme')")
  })

  test("each password requirement holds one line", async () => {
    const { session } = run
    await open(session, "/profile")
    await session.press("Bảo mật")
    await until("the requirements", async () => (await pageText(session)).includes("Yêu cầu mật khẩu:"))
    const lines = await session.execute(`
      return [...document.querySelectorAll("li")].filter((li) => li.textContent.startsWith("•")).map((li) => {
        const range = document.createRange()
        range.selectNodeContents(li)
        const tops = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)))
        return [li.textContent, tops.size]
      })
    `)
    assert.deepEqual(lines, ["• Ít nhất 6 ký tự", "• Chứa ít nhất 1 chữ hoa", "• Chứa ít nhất 1 chữ thường", "• Chứa ít nhất 1 số"].map((text) => [text, 1]))
    assert.equal(await pathname(session), "/profile")
    await look(session, "password-requirements")
  })
})
