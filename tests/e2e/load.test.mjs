// The real program under load from its page: every call answered once, the page's frames
// keep coming, and memory returns near where it started. How long a frame waits is a figure
// for the benchmarks: it depends on the machine.
import assert from "node:assert/strict"
import { after, before, test } from "node:test"
import { startSession, until } from "./lib/driver.mjs"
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

// Runs `calls` inside the page at once.
const UNDER_LOAD = `
  const results = await Promise.allSettled(Array.from({ length: args[1] }, (_, i) => {
    if (args[0] === "greet") return window.__test.invoke("greet", { name: "p" + i }).then((text) => text.startsWith("Hello, p" + i + "!"))
    return window.__test.fetchAll(args[2] + "/ok?n=" + i).then((answer) => answer.status === 200 && answer.text === "ok " + i)
  }))
  const calls = window.__test.calls
  return { right: results.filter((r) => r.status === "fulfilled" && r.value === true).length, issued: calls.issued, settled: calls.settled }
`

// Keeps 100 greets outstanding, each answer sending the next, until the page has drawn
// args[1] frames or args[0] greets have been sent. However fast the machine, a page whose
// frames wait for the answers to stop draws none before the budget runs out.
const STREAM = `
  const [budget, wanted] = args
  let frames = 0
  let issued = 0
  let answered = 0
  let wrong = 0
  let done
  const finished = new Promise((resolve) => (done = resolve))
  const frame = () => {
    frames++
    if (frames < wanted) requestAnimationFrame(frame)
  }
  const next = () => {
    const i = issued++
    window.__test.invoke("greet", { name: "s" + i })
      .then((text) => text.startsWith("Hello, s" + i + "!") || wrong++, () => wrong++)
      .finally(() => {
        answered++
        if (frames < wanted && issued < budget) next()
        else if (answered === issued) done()
      })
  }
  await new Promise((resolve) => requestAnimationFrame(() => { requestAnimationFrame(frame); resolve() }))
  for (let k = 0; k < 100; k++) next()
  await finished
  return { frames, issued, answered, wrong }
`

const memory = () => ({ program: rssKiB(pids.program), web: rssKiB(pids.web) })

test("1,000 greets and 200 fetches at once, then a stream of greets: each answered once, frames still drawn meanwhile, memory back near its start", async (t) => {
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
    const { right, issued, settled } = outcome.value
    t.diagnostic(`${row.kind}: ${right}/${row.count} right, ${settled - before.settled} answers to ${issued - before.issued} calls`)
    assert.equal(right, row.count)
    assert.equal(settled, issued)
  }
  const BUDGET = 50000
  const streamed = await run.session.evaluate(STREAM, BUDGET, 5)
  assert.ok(streamed.ok, String(streamed.value))
  const { frames, issued, answered, wrong } = streamed.value
  t.diagnostic(`a stream of greets: ${frames} frames drawn while ${issued} greets were sent`)
  assert.equal(wrong, 0)
  assert.equal(answered, issued)
  assert.equal(frames, 5, `${frames} frames drawn while ${issued} greets were answered`)
  // Near start: within a quarter or 32 MiB, whichever is more; what the load freed goes back in its own time.
  const grown = (end) =>
    ["program", "web"].filter((which) => end[which] - start[which] > Math.max(start[which] * 0.25, 32 * 1024))
  let end = memory()
  await until("memory back near its start", () => grown((end = memory())).length === 0, { timeout: 60000, interval: 500 }).catch(() => {})
  t.diagnostic(`resident KiB, start → end: program ${start.program} → ${end.program}, web ${start.web} → ${end.web}`)
  for (const which of grown(end)) assert.fail(`${which} grew by ${end[which] - start[which]} KiB`)
})
