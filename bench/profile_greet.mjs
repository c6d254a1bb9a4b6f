// Profiles the program's processes while its page has many greets in flight at once, and the
// same messages sent to the script-message echo, one peer at a time: perf's cpu-clock samples
// of the UI process and of the web process, with call graphs and the engine's JIT code named
// (perf map files), one report per process and peer. Beside it, the page's own split of each
// burst: the time to hand every call over (one task) and the time until the last answer.
// A profile, not a figure: the ratios are run.mjs's. Needs `perf` and the bench build.
//   node bench/profile_greet.mjs [OUT_DIR]
//   PROFILE_COUNT=1000 PROFILE_REPEAT=30 PROFILE_PEERS=greet,echo (a peer may come again)
import { execFileSync } from "node:child_process"
import { mkdirSync, writeFileSync } from "node:fs"
import path from "node:path"
import { BUILD_DIR, startSession } from "../tests/e2e/lib/driver.mjs"
import { programPid } from "../tests/e2e/lib/page_fetch.mjs"
import { startService } from "../tests/e2e/lib/service.mjs"
import { record, webProcess } from "./perf_record.mjs"

const OUT = path.resolve(process.argv[2] ?? path.join(BUILD_DIR, "profile-greet"))
const COUNT = Number(process.env.PROFILE_COUNT ?? 1000)
const REPEAT = Number(process.env.PROFILE_REPEAT ?? 30)
const RATE = 4999
const PEERS = (process.env.PROFILE_PEERS ?? "greet,echo").split(",")

// Each burst: all calls started in one task, then awaited; answers how long each half took.
const BURSTS = `
  const [peer, count, repeat] = args
  const echo = (message) => window.webkit.messageHandlers.echo.postMessage(JSON.stringify(message)).then((reply) => JSON.parse(reply))
  const calls = {
    greet: (i) => window.__VELMORA_INVOKE__("greet", { name: "p" + i }),
    echo: (i) => echo({ cmd: "greet", args: { name: "p" + i } }),
  }
  const call = calls[peer]
  const out = { handOver: [], answered: [] }
  for (let r = 0; r < repeat; r++) {
    const start = performance.now()
    const calls = Array.from({ length: count }, (_, i) => call(i))
    const handed = performance.now()
    await Promise.all(calls)
    out.handOver.push(handed - start)
    out.answered.push(performance.now() - handed)
  }
  return out`

function report(file, to) {
  const perf = (...args) => execFileSync("perf", ["report", "-i", file, "--stdio", ...args], { maxBuffer: 1 << 26, stdio: ["ignore", "pipe", "ignore"] }).toString()
  const threads = perf("--no-children", "--sort", "comm", "-g", "none")
  const flat = perf("--no-children", "--sort", "comm,dso,sym", "-g", "none", "--percent-limit", "0.3")
  const graph = perf("--children", "--sort", "sym", "-g", "caller,0.5,callee", "--percent-limit", "2")
  writeFileSync(to, threads + "\n" + flat + "\n" + graph)
}

// CPU milliseconds per burst by thread (the process's main thread, the IPC receive thread,
// the rest) and library, read off the samples.
function split(file) {
  const out = execFileSync("perf", ["report", "-i", file, "--stdio", "--no-children", "--sort", "comm,dso", "-g", "none", "-F", "sample,comm,dso"], { maxBuffer: 1 << 26, stdio: ["ignore", "pipe", "ignore"] }).toString()
  const ms = {}
  for (const line of out.split("\n")) {
    const match = /^\s*(\d+)\s+(\S+)\s+(.+?)\s*$/.exec(line)
    if (!match || line.startsWith("#")) continue
    const thread = /^(WebKitWebProces|velmora-client)/.test(match[2]) ? "main" : match[2] === "ReceiveQueue" ? "ReceiveQueue" : "other"
    const key = `${thread} ${match[3]}`
    ms[key] = (ms[key] ?? 0) + (Number(match[1]) / RATE) * 1000 / REPEAT
  }
  return ms
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1]

mkdirSync(OUT, { recursive: true })
const service = await startService()
// The engine writes where its JIT put each function, so perf can name page code too.
const run = await startSession({ discardOutput: true, env: { JSC_useTextMarkers: "1" } }).catch(async (error) => (await service.stop(), Promise.reject(error)))
try {
  await run.session.request("POST", "/timeouts", { script: 600000 })
  const ui = programPid(run.driverPid)
  const web = webProcess(ui)
  // Every peer's first use (and the page's own work after its load) ahead of all samples.
  for (const peer of new Set(PEERS)) {
    const warm = await run.session.evaluate(BURSTS, peer, COUNT, 5)
    if (!warm.ok) throw new Error(`${peer}: ${warm.value}`)
  }
  for (const [pass, peer] of PEERS.entries()) {    const files = { ui: path.join(OUT, `${pass + 1}-${peer}-ui.data`), web: path.join(OUT, `${pass + 1}-${peer}-web.data`) }
    const perf = { ui: record(ui, files.ui, RATE), web: record(web, files.web, RATE) }
    await new Promise((r) => setTimeout(r, 500))
    const answer = await run.session.evaluate(BURSTS, peer, COUNT, REPEAT)
    await perf.ui.stop()
    await perf.web.stop()
    if (!answer.ok) throw new Error(`${peer}: ${answer.value}`)
    const { handOver, answered } = answer.value
    console.log(`${peer}: ${REPEAT} bursts of ${COUNT}; median hand-over ${median(handOver).toFixed(1)} ms, then last answer after ${median(answered).toFixed(1)} ms`)
    for (const role of ["ui", "web"]) {
      report(files[role], files[role].replace(/\.data$/, ".txt"))
      const ms = split(files[role])
      const total = (thread) => Object.entries(ms).filter(([key]) => key.startsWith(thread + " ")).reduce((sum, [, v]) => sum + v, 0)
      const top = Object.entries(ms).filter(([key, v]) => key.startsWith("main ") && v >= 0.5).sort((a, b) => b[1] - a[1])
      console.log(`  ${role} process, CPU ms per burst: main thread ${total("main").toFixed(1)} (${top.map(([key, v]) => `${key.slice(5)} ${v.toFixed(1)}`).join(", ")}); ReceiveQueue ${total("ReceiveQueue").toFixed(1)}; other threads ${total("other").toFixed(1)}`)
    }
  }
} finally {
  await run.stop()
  await service.stop()
}
