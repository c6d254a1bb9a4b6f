// Cold start to the page's first render and idle memory of the whole process tree, for the
// program and for Debian's MiniBrowser loading the same built page; then the greet round trip
// against a bare script-message echo in the same engine. Prints figures and ratios.
import { readFileSync, readdirSync, existsSync } from "node:fs"
import { createServer } from "node:http"
import path from "node:path"
import { BUILD_DIR, startSession, until, sleep } from "../tests/e2e/lib/driver.mjs"

const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
const RUNS = Number(process.env.BENCH_RUNS ?? 5)
const DIST = path.join(BUILD_DIR, "dist")

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".webp": "image/webp" }

function serveDist() {
  const server = createServer((request, response) => {
    let file = path.join(DIST, decodeURIComponent(new URL(request.url, "http://x").pathname))
    if (!existsSync(file) || file.endsWith("/")) file = path.join(DIST, "index.html")
    response.setHeader("content-type", types[path.extname(file)] ?? "application/octet-stream")
    response.end(readFileSync(file))
  })
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)))
}

function descendants(pid) {
  const children = new Map()
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8")
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(entry))
    } catch {}
  }
  const all = []
  const walk = (p) => {
    for (const child of children.get(p) ?? []) {
      all.push(child)
      walk(child)
    }
  }
  walk(pid)
  return all
}

function pssKiB(pid) {
  try {
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8")
    return Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0)
  } catch {
    return 0
  }
}

const rendered = "const app = document.getElementById('app'); return !!app && app.childElementCount > 0 && [...document.images].every((i) => i.complete)"

async function measure(label, options, url) {
  const starts = []
  const memories = []
  for (let i = 0; i < RUNS; i++) {
    const begin = performance.now()
    const run = await startSession({ ...options, waitForPage: false })
    try {
      if (url) await run.session.navigate(url)
      await until("first render", () => run.session.execute(rendered), { interval: 5, timeout: 30000 })
      starts.push(performance.now() - begin)
      await sleep(3000)
      const driverPid = run.driverPid
      memories.push(descendants(driverPid).reduce((sum, pid) => sum + pssKiB(pid), 0))
    } finally {
      await run.stop()
    }
  }
  starts.sort((a, b) => a - b)
  memories.sort((a, b) => a - b)
  const median = (xs) => xs[Math.floor(xs.length / 2)]
  const result = { label, startMs: median(starts), memoryMiB: median(memories) / 1024 }
  console.log(`${label}: cold start to first render ${result.startMs.toFixed(0)} ms, idle memory ${result.memoryMiB.toFixed(1)} MiB (median of ${RUNS})`)
  return result
}

async function roundTrips() {
  const run = await startSession()
  try {
    // The engine's clock ticks in whole milliseconds, so calls are timed in batches of 50:
    // the figures are the median and 99th percentile of the per-call mean of each batch.
    const script = `
      const n = args[0], batch = 50;
      const time = async (call) => { const t = []; for (let b = 0; b < n / batch; b++) { const s = performance.now(); for (let i = 0; i < batch; i++) await call(b * batch + i); t.push((performance.now() - s) / batch) } t.sort((x, y) => x - y); return [t[Math.floor(t.length / 2)], t[Math.floor(t.length * 0.99)]] };
      const greet = await time((i) => window.__VELMORA_INVOKE__("greet", { name: "n" + i }));
      const echo = await time((i) => window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ cmd: "greet", args: { name: "n" + i } })));
      return { greet, echo };`
    const answer = await run.session.evaluate(script, 10000)
    if (!answer.ok) throw new Error(String(answer.value))
    const { greet, echo } = answer.value
    console.log(`greet round trip: median ${(greet[0] * 1000).toFixed(0)} us, p99 ${(greet[1] * 1000).toFixed(0)} us`)
    console.log(`bare echo round trip: median ${(echo[0] * 1000).toFixed(0)} us, p99 ${(echo[1] * 1000).toFixed(0)} us`)
    console.log(`ratio greet/echo: median ${(greet[0] / echo[0]).toFixed(2)}, p99 ${(greet[1] / echo[1]).toFixed(2)}`)
  } finally {
    await run.stop()
  }
}

const server = await serveDist()
try {
  const ours = await measure("Velmora Client", {})
  const mini = await measure("MiniBrowser", { binary: MINIBROWSER, args: ["--automation"] }, `http://127.0.0.1:${server.address().port}/index.html`)
  console.log(`ratio start ${(ours.startMs / mini.startMs).toFixed(2)}, memory ${(ours.memoryMiB / mini.memoryMiB).toFixed(2)}`)
  await roundTrips()
} finally {
  server.close()
}
