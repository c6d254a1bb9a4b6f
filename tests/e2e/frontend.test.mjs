import assert from "node:assert/strict"
import { after, before, describe, test } from "node:test"
import { ORIGIN, startSession, until } from "./lib/driver.mjs"
import { startService, signUpThroughBridge } from "./lib/service.mjs"

const EMAIL = "frontend@velmora.test"
const PASSWORD = "frontend-secret"

const pathname = (session) => session.execute("return location.pathname")
const text = (session) => session.execute("return document.body.innerText")

describe("the page's foundation in the real window", () => {
  let service
  let run

  before(async () => {
    service = await startService()
    run = await startSession()
    assert.equal(await signUpThroughBridge(run.session, service.origin, EMAIL, PASSWORD, "Foundation"), 200)
  })

  after(async () => {
    await run?.stop()
    await service?.stop()
  })

  test("the dark theme is the default with nothing stored", async () => {
    const { session } = run
    assert.equal(await session.execute("return localStorage.getItem('vite-ui-theme')"), null)
    assert.equal(await session.execute("return document.documentElement.classList.contains('dark')"), true)
  })

  test("a path without a route shows Not Found in the root layout, below /dashboard/ in the dashboard layout", async () => {
    const { session } = run
    await session.load(`${ORIGIN}/xyz`)
    await until("Not Found at the root", async () => (await text(session)).includes("Not Found"))
    assert.equal(await session.execute("return document.querySelector('[data-slot=sidebar]') === null"), true)

    await session.load(`${ORIGIN}/dashboard/xyz`)
    await until("Not Found in the dashboard", async () => (await text(session)).includes("Not Found"))
    await until("the dashboard's sidebar", () => session.execute("return document.querySelector('[data-slot=sidebar]') !== null"))
    assert.equal(await pathname(session), "/dashboard/xyz")
  })

  test("console.error reaches the native log, console.log does not", async () => {
    const { session, home } = run
    // Lines reach the log in the order they were written: once the last is in, so is any before it.
    await session.execute("console.log('frontend-log-line'); console.debug('frontend-debug-line'); console.error('frontend-error-line')")
    await until("the error line in the log", () => home.readLog().includes("frontend-error-line"))
    const log = home.readLog()
    assert.match(log, /\[webview:[^\]]*\]\[ERROR\] frontend-error-line$/m)
    assert.ok(!log.includes("frontend-log-line"))
    assert.ok(!log.includes("frontend-debug-line"))
  })

  test("a failed query shows its error toast once", async () => {
    const { session } = run
    await session.load(`${ORIGIN}/todos`)
    await until("the to-do page", async () => (await text(session)).includes("Todo List"))
    // Every read of the list fails from now on; the toast comes after the query's retries.
    await service.control("fail", { procedure: "todo.getAll", times: 100, status: 500, message: "todo store down" })
    await session.execute("window.dispatchEvent(new Event('focus'))")
    await session.load(`${ORIGIN}/todos`)
    await until("the error toast", async () => (await text(session)).includes("todo store down"), { timeout: 60000 })
    // A second toast for the same failure would be raised with the first: two frames on, it shows.
    await session.evaluate("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")
    const toasts = await session.execute("return [...document.querySelectorAll('[data-sonner-toast]')].filter((t) => t.innerText.includes('todo store down')).length")
    assert.equal(toasts, 1)
    await service.control("reset")
  })
})
