import assert from "node:assert/strict"
import { after, before, describe, test } from "node:test"
import { startSession, until } from "./lib/driver.mjs"

// Text the page chose, on its way to a terminal, the log file and the system's link handler.
describe("outside text in lines and links", () => {
  let run

  before(async () => {
    run = await startSession()
  })
  after(async () => {
    await run?.stop()
  })

  test("greet answers the name as sent and prints it with the log's escapes", async () => {
    const name = "\x1b]0;pwned\x07x\n2026-01-01T00:00:00.000Z[app][ERROR] forged \u202eevil\u2069"
    assert.deepEqual(await run.session.invoke("greet", { name }), { ok: true, value: `Hello, ${name}! You've been greeted from C++!` })
    const printed = "Hello, \\x1b]0;pwned\\x07x\\n2026-01-01T00:00:00.000Z[app][ERROR] forged \\u202eevil\\u2069! You've been greeted from C++!\n"
    await until("the greeting on standard output", () => run.driverOutput().includes(printed))
    for (const raw of ["\x1b]0;pwned", "\n2026-01-01T00:00:00.000Z[app][ERROR] forged", "\u202e", "\u2069"]) assert.ok(!run.driverOutput().includes(raw), JSON.stringify(raw))
  })

  test("a console line with a lone surrogate reaches the log with U+FFFD; hidden characters as escapes", async () => {
    await run.session.execute("console.error('lone \\ud800 surrogate'); console.warn('marks \\u200f\\ufeff\\u{e0041} end')")
    await until("both lines in the log", () => run.home.readLog().includes("marks"))
    const log = run.home.readLog()
    assert.match(log, /\]\[ERROR\] lone \uFFFD surrogate$/m)
    assert.match(log, /\]\[WARN\] marks \\u200f\\ufeff\\u\{e0041\} end$/m)
    assert.ok(run.driverOutput().includes("][WARN] marks \\u200f\\ufeff\\u{e0041} end\n"))
  })

  test("a link whose host holds a direction control, raw or escaped, is refused by both ways out", async () => {
    const refusal = "refused to open the link: it holds a blank or a control character"
    for (const url of ["https://evil\u202eelpmaxe.com/", "https://evil%E2%80%AEelpmaxe.com/"]) {
      assert.deepEqual(await run.session.invoke("open_link", { url }), { ok: false, value: refusal }, url)
      assert.deepEqual(await run.session.invoke("plugin:opener|open_url", { url }), { ok: false, value: refusal }, url)
    }
  })
})
