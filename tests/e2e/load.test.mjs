// The real program under load from its page: every call answered once, the page's frames
// keep coming, and memory returns near where it started.
import assert from "node:assert/strict"
import { after, before, test } from "node:test"
import { sleep, startSession } from "./lib/driver.mjs"
import { startFaultServer } from "./lib/fault_server.mjs"
import { install, programPid, rssKiB, webProcessPid } from "./lib/page_fetch.mjs"

let server
let run
let pids

before(async () => {
  server = await startFaultServer()
  run = await startSession()
  await run.session.request("POST", "/timeouts", { script: 120000 })
  await install(run.session)
  const program = programPid(run.driverPid)
  pids = { program, web: webProcessPid(program) }
  assert.ok(pids.web, "no web process under the program")
})

after(async () => {
  await run?.stop()
  await server?.stop()
})

// Runs `calls` inside the page while a frame loop records the longest gap between frames.
const UNDER_LOAD = `
  let last = performance.now()
  let longest = 0
  let running = true
  const frame = (now) => {
    longest = Math.max(longest, now - last)
    last = now
    if (running) requestAnimationFrame(frame)
  }
  await new Promise((resolve) => requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); resolve() }))
  const results = await Promise.allSettled(Array.from({ length: args[1] }, (_, i) => {
    if (args[0] === "greet") return window.__test.invoke("greet", { name: "p" + i }).then((text) => text.startsWith("Hello, p" + i + "!"))
    return window.__test.fetchAll(args[2] + "/ok?n=" + i).then((answer) => answer.status === 200 && answer.text === "ok " + i)
  }))
  running = false
  const calls = window.__test.calls
  return { right: results.filter((r) => r.status === "fulfilled" && r.value === true).length, issued: calls.issued, settled: calls.settled, longest }
`

const memory = () => ({ program: rssKiB(pids.program), web: rssKiB(pids.web) })

test("1,000 greets and 200 fetches at once: each answered once, frames never held over 50 ms", async (t) => {
  // One small round first, so what a first use allocates once is in the starting figure.
  await run.session.evaluate(UNDER_LOAD, "greet", 10)
  await run.session.evaluate(UNDER_LOAD, "fetch", 10, server.origin)
  const start = memory()
  const ROWS = [
    { kind: "greet", count: 1000 },
    { kind: "fetch", count: 200 },
  ]
  for (const row of ROWS) {
    const before = (await run.session.evaluate("return { ...window.__test.calls }")).value
    const outcome = await run.session.evaluate(UNDER_LOAD, row.kind, row.count, server.origin)
    assert.ok(outcome.ok, String(outcome.value))
    const { right, issued, settled, longest } = outcome.value
    t.diagnostic(`${row.kind}: ${right}/${row.count} right, ${settled - before.settled} answers to ${issued - before.issued} calls, longest frame gap ${longest.toFixed(1)} ms`)
    assert.equal(right, row.count)
    assert.equal(settled, issued)
    assert.ok(longest <= 50, `${row.kind}: the page went ${longest.toFixed(1)} ms without a frame`)
  }
  await sleep(2000)
  const end = memory()
  t.diagnostic(`resident KiB, start → end: program ${start.program} → ${end.program}, web ${start.web} → ${end.web}`)
  // Near start: within a quarter or 32 MiB, whichever is more.
  for (const which of ["program", "web"]) {
    const allowed = Math.max(start[which] * 0.25, 32 * 1024)
    assert.ok(end[which] - start[which] <= allowed, `${which} grew by ${end[which] - start[which]} KiB`)
  }
})
