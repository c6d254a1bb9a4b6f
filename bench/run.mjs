// Runs every benchmark, each A/B (or A/B/C) interleaved in one run, and prints one table of
// ratios against the peers, each read as program ÷ peer of times (or memory): below 1, the
// program takes less. BENCH_ROUNDS sets the rounds per peer (default 7);
// BENCH_ONLY=assets,http,startup,greet,frames picks phases.
import { spawn } from "node:child_process"
import { mkdirSync, mkdtempSync, rmSync, readFileSync, existsSync, writeFileSync } from "node:fs"
import { createServer } from "node:http"
import { cpus, loadavg, tmpdir } from "node:os"
import path from "node:path"
import { fileURLToPath } from "node:url"
import { BUILD_DIR, startSession, sleep } from "../tests/e2e/lib/driver.mjs"
import { childPids, programPid } from "../tests/e2e/lib/page_fetch.mjs"
import { SERVICE_ORIGIN, startService } from "../tests/e2e/lib/service.mjs"
import { Table, machineLine, spread, percentile, median } from "./stats.mjs"

const HERE = path.dirname(fileURLToPath(import.meta.url))
const ROOT = path.dirname(HERE)
const BENCH = path.join(BUILD_DIR, "bench")
const DIST = path.join(BUILD_DIR, "dist")
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7)
const ONLY = (process.env.BENCH_ONLY ?? "assets,http,frames,startup,greet").split(",")
const PAINTS = path.join(BENCH, "paint")
const MiB = 1024 * 1024
// Large bodies are timed at 16 MiB and at these sizes too.
const OTHER_SIZES_MIB = [1, 160]
const table = new Table()
const results = { machine: machine() }

/** Where the figures were taken: runs on another CPU, core count or affinity are not pooled. */
function machine() {
  const info = readFileSync("/proc/cpuinfo", "utf8")
  const status = readFileSync("/proc/self/status", "utf8")
  return {
    cpu: /^model name\s*:\s*(.*)$/m.exec(info)?.[1].trim() ?? cpus()[0]?.model ?? "unknown",
    cores: cpus().length,
    affinity: /^Cpus_allowed_list:\s*(\S+)/m.exec(status)?.[1] ?? "unknown",
    load: loadavg().map((x) => Number(x.toFixed(2))),
  }
}

function run(program, args, { env = process.env, timeout = 300000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] })
    let out = ""
    let err = ""
    child.stdout.on("data", (c) => (out += c))
    child.stderr.on("data", (c) => (err += c))
    const timer = setTimeout(() => child.kill("SIGKILL"), timeout)
    child.on("exit", (code) => {
      clearTimeout(timer)
      if (code === 0) resolve(out)
      else reject(new Error(`${path.basename(program)} exited ${code}: ${err.slice(-2000)} ${out.slice(-2000)}`))
    })
  })
}

/** A child process that prints one ready line; answers the line and a stop(). */
function background(program, args, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] })
    let out = ""
    child.stdout.on("data", (c) => {
      out += c
      const match = ready.exec(out)
      if (match) resolve({ match, stop: () => new Promise((r) => (child.exitCode !== null ? r() : (child.on("exit", r), child.kill("SIGTERM")))) })
    })
    child.on("exit", (code) => reject(new Error(`${program} ended early (${code})`)))
  })
}

const tagged = (out, tag) => JSON.parse(out.split("\n").find((l) => l.startsWith(tag + " ")).slice(tag.length + 1))

async function assets() {
  const r = tagged(await run(path.join(BENCH, "bench_assets"), [String(Math.max(ROUNDS, 15))]), "BENCH_ASSETS")
  results.assets = r
  table.add(`bundle decode (${r.plain_bytes} B from ${r.stored_bytes} B)`, r.table, "one-shot BrotliDecoderDecompress", r.oneshot, "ms")
  if (r.cli.length) table.add("bundle decode", r.table, "brotli -d (process)", r.cli, "ms")
}

// PSS in KiB of the program and of its web and network processes, however deep below it, and
// of all three together.
function roles(program) {
  const out = { ui: pssKiB(program), web: 0, network: 0 }
  const all = []
  // ps answers a failure for a process without children.
  const below = (pid) => {
    try {
      return childPids(pid)
    } catch {
      return []
    }
  }
  for (let at = [program]; at.length; ) at = at.flatMap(below).map((pid) => (all.push(pid), pid))
  for (const pid of all) {
    let name = ""
    try {
      name = readFileSync(`/proc/${pid}/comm`, "utf8").trim()
    } catch {}
    if (name.startsWith("WebKitWebProces")) out.web += pssKiB(pid)
    else if (name.startsWith("WebKitNetwork")) out.network += pssKiB(pid)
  }
  out.tree = out.ui + out.web + out.network
  return out
}

function pssKiB(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1])
  } catch {
    return 0
  }
}

/** The program as users run it (its test build, for the driver), its page at the login form. */
async function programWindow() {
  // greet prints each greeting: a pipe read by this harness would make every call wake it.
  const run = await startSession({ discardOutput: true })
  try {
    // A loaded machine may take longer than the driver's default script time-out.
    await run.session.request("POST", "/timeouts", { script: 600000 })
    const script = readFileSync(path.join(BENCH, "page", "http.js"), "utf8")
    const loaded = await run.session.evaluate(`${script}; return !!window.__VELMORA_BENCH__`)
    if (!loaded.ok || !loaded.value) throw new Error(`bench script: ${loaded.value}`)
  } catch (error) {
    await run.stop()
    throw error
  }
  const pid = programPid(run.driverPid)
  const part = async (name, settings) => {
    const answer = await run.session.evaluate("return await window.__VELMORA_BENCH__.run(args[0], args[1])", name, settings)
    if (!answer.ok) throw new Error(`${name}: ${answer.value}`)
    return answer.value
  }
  return { run, pid, part }
}

/** The service double on a free port behind the bench's data server on the service origin's port. */
async function dataServer() {
  const double = await background("node", [path.join(ROOT, "tests/service-double/server.mjs"), "--port", "0"], /listening on (\S+)/)
  try {
    const data = await background("node", [path.join(HERE, "http_server.mjs"), "--port", new URL(SERVICE_ORIGIN).port, "--upstream", double.match[1]], /listening (\d+)/)
    return { stop: async () => (await data.stop(), await double.stop()) }
  } catch (error) {
    await double.stop()
    throw error
  }
}

async function http() {
  const server = await dataServer()
  const { run, pid, part } = await programWindow().catch(async (error) => (await server.stop(), Promise.reject(error)))
  try {
    const settings = { origin: SERVICE_ORIGIN, rounds: ROUNDS, small: 1000, concurrent: 50, bigMiB: 16, streamMiB: 64 }
    const r = { same: await part("same", settings) }
    // Parts in turned order from one round to the next would change neighbours only; within a
    // part each round swaps which peer goes first.
    for (const [name, first] of [["small", "program"], ["concurrent", "view"], ["big_text", "program"], ["big_binary", "view"]])
      r[name] = await part(name, { ...settings, first })
    // The large bodies' figure at a tenth and ten times the size, to show its shape.
    r.sizes = {}
    for (const mib of OTHER_SIZES_MIB)
      for (const [name, first] of [["big_text", "program"], ["big_binary", "view"]]) r.sizes[`${name} ${mib}`] = await part(name, { ...settings, bigMiB: mib, first })
    // Memory from outside while one 64 MiB body streams through one peer alone, sampled only
    // then: reading smaps takes the process's memory lock.
    r.memory = { program: [], view: [] }
    for (let round = 0; round < ROUNDS; round++) {
      for (const peer of round % 2 ? ["view", "program"] : ["program", "view"]) {
        const before = roles(pid)
        const peak = { ...before }
        let sampling = true
        const sampler = (async () => {
          while (sampling) {
            for (const [role, kib] of Object.entries(roles(pid))) peak[role] = Math.max(peak[role], kib)
            await sleep(25)
          }
        })()
        const time = await part("stream", { ...settings, peer }).finally(() => (sampling = false))
        await sampler
        await sleep(300)
        r.memory[peer].push({ before, peak, after: roles(pid), time })
      }
    }
    results.http = r
    tableHttp(r, settings)
  } finally {
    await run.stop()
    await server.stop()
  }
}
function tableHttp(r, settings) {
  if (!r.same.text || !r.same.binary) table.note("16 MiB bodies equal between the peers", "NO")
  table.add("1,000 small requests in sequence", r.small.program, "view fetch", r.small.view, "ms")
  table.add("50 concurrent requests", r.concurrent.program, "view fetch", r.concurrent.view, "ms")
  for (const kind of ["text", "binary"]) {
    const big = r[`big_${kind}`]
    table.add(`16 MiB ${kind} body, request to last byte`, big.program, "view fetch", big.view, "ms")
    const seen = big.crossing
    table.note(`characters crossing per body byte, ${kind}`, seen.every((x) => x >= 1) ? `${median(seen).toFixed(3)} (counted at the transport)` : "not seen at the transport")
  }
  for (const mib of OTHER_SIZES_MIB)
    for (const kind of ["text", "binary"]) {
      const big = r.sizes?.[`big_${kind} ${mib}`]
      if (big) table.add(`${mib} MiB ${kind} body, request to last byte`, big.program, "view fetch", big.view, "ms")
    }
  // Growth over the PSS just before the body, per body byte: bounded streaming keeps it near 0.
  const perByte = (kib) => (kib * 1024) / (settings.streamMiB * MiB)
  // The program's bodies never pass the network process, the view's do: that process alone
  // compares nothing, the three together compare where each peer holds the body.
  const peak = (name, role) => r.memory[name].map((m) => perByte(m.peak[role] - m.before[role]))
  for (const role of ["ui", "web"]) table.growth(`64 MiB stream: ${role} process peak growth per body byte`, peak("program", role), "view fetch", peak("view", role))
  table.growth("64 MiB stream: ui + web + network peak growth per body byte", peak("program", "tree"), "view fetch", peak("view", "tree"))
  const kept = (name) => r.memory[name].map((m) => perByte(m.after.ui - m.before.ui))
  table.growth("64 MiB stream: ui process kept after it, per body byte", kept("program"), "view fetch", kept("view"))
}

// In the page: the longest time between two frames while `count` calls of one kind are all
// in flight at once, as the load suite counted frames. "greet" and "fetch" go through the
// program's bridge. The greets' peer sends the same messages to a script-message echo that
// answers in place; the fetches' peer is the view's own fetch of the same URLs from the same
// server, each read to its text as the program's are.
const UNDER_LOAD = `
  const [kind, count, origin] = args
  const echo = (message) => window.webkit.messageHandlers.echo.postMessage(JSON.stringify(message)).then((reply) => JSON.parse(reply))
  const url = (i) => origin + "/__bench/ok?n=" + i
  const calls = {
    greet: (i) => window.__VELMORA_INVOKE__("greet", { name: "p" + i }).then((text) => text.startsWith("Hello, p" + i + "!")),
    "greet echo": (i) => echo({ cmd: "greet", args: { name: "p" + i } }).then((m) => m.args.name === "p" + i),
    fetch: (i) => window.__VELMORA_BENCH__.nativeFetch(url(i), { credentials: "include" }).then((r) => r.text()).then((text) => text === "ok " + i),
    "fetch view": (i) => fetch(url(i), { credentials: "include" }).then((r) => r.text()).then((text) => text === "ok " + i),
  }
  let last = performance.now()
  let longest = 0
  let running = true
  const frame = (now) => {
    longest = Math.max(longest, now - last)
    last = now
    if (running) requestAnimationFrame(frame)
  }
  await new Promise((resolve) => requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); resolve() }))
  const results = await Promise.allSettled(Array.from({ length: count }, (_, i) => calls[kind](i)))
  running = false
  // A gap still open when the load ends counts too: a load done within one frame shows none.
  longest = Math.max(longest, performance.now() - last)
  return { right: results.filter((r) => r.status === "fulfilled" && r.value === true).length, longest }
`

async function frames() {
  const server = await dataServer()
  const { run, part } = await programWindow().catch(async (error) => (await server.stop(), Promise.reject(error)))
  const loads = [
    { kind: "greet", count: 1000, peer: "greet echo", figure: "1,000 greets", peerName: "script-message echo, same messages" },
    { kind: "fetch", count: 200, peer: "fetch view", figure: "200 fetches", peerName: "view fetch, same URLs and server" },
  ]
  const out = Object.fromEntries(loads.flatMap(({ kind, peer }) => [[kind, []], [peer, []]]))
  const wrong = {}
  try {
    const once = async (kind, count) => {
      const answer = await run.session.evaluate(UNDER_LOAD, kind, count, SERVICE_ORIGIN)
      if (!answer.ok) throw new Error(`${kind}: ${answer.value}`)
      if (answer.value.right !== count) wrong[kind] = (wrong[kind] ?? 0) + 1
      return answer.value.longest
    }
    // What a first use allocates, compiles or connects once, at the load's full size, and the
    // page's own painting after its load are out of the way before anything counts.
    for (const { kind, count, peer } of loads) for (const name of [kind, peer]) await once(name, count)
    for (let round = 0; round < ROUNDS; round++)
      for (const [at, { kind, count, peer }] of loads.entries()) {
        const order = (round + at) % 2 ? [peer, kind] : [kind, peer]
        for (const name of order) out[name].push(await once(name, count))
      }
  } finally {
    await run.stop()
    await server.stop()
  }
  results.frames = out
  for (const { kind, peer, figure, peerName } of loads) table.add(`frame gap during load: ${figure} at once, longest`, out[kind], peerName, out[peer], "ms")
  for (const [kind, n] of Object.entries(wrong)) table.note(`${kind}: rounds with a wrong or missing answer`, String(n))
}

function serveDist() {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".webp": "image/webp", ".svg": "image/svg+xml" }
  const server = createServer((request, response) => {
    let file = path.join(DIST, path.normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)))
    if (!file.startsWith(DIST) || !existsSync(file) || file.endsWith("/")) file = path.join(DIST, "index.html")
    response.setHeader("content-type", types[path.extname(file)] ?? "application/octet-stream")
    response.end(readFileSync(file))
  })
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)))
}

function cleanEnv(home) {
  const env = { ...process.env, HOME: home }
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) delete env[name]
  return env
}

// On the port the page calls: the start-up session check must reach the double, not
// whatever else might own that port.
const serviceDouble = () => startService()

async function startup() {
  const pages = await serveDist()
  const service = await serviceDouble()
  const chromium = existsSync("/usr/bin/chromium") ? "/usr/bin/chromium" : null
  const peers = [
    ["program", () => [path.join(BUILD_DIR, "velmora-client")]],
    ["bare WebKitGTK window", () => [path.join(BENCH, "bare_webkit"), DIST]],
  ]
  if (chromium)
    peers.push(["Chromium --app", (home) => [chromium, `--app=http://127.0.0.1:${pages.address().port}/`, `--user-data-dir=${home}/chromium`,
      "--window-size=1200,800", "--window-position=0,0", "--no-first-run", "--no-default-browser-check", "--password-store=basic", "--no-sandbox"]])
  const out = Object.fromEntries(peers.map(([name]) => [name, { paint: [], pss: [], unseen: 0 }]))
  try {
    rmSync(PAINTS, { recursive: true, force: true })
    mkdirSync(PAINTS, { recursive: true })
    for (let round = 0; round < ROUNDS; round++) {
      // Rotate the order so no peer always runs first after the same neighbour.
      const order = peers.map((_, i) => peers[(i + round) % peers.length])
      for (const [name, command] of order) {
        const home = mkdtempSync(path.join(tmpdir(), "velmora-bench-start-"))
        // The frame the probe took for the login form, kept to be looked at.
        const picture = path.join(PAINTS, `${name.split(" ")[0].toLowerCase()}-${round + 1}.png`)
        try {
          const line = await run(path.join(BENCH, "paint_probe"), ["--timeout-ms", "30000", "--idle-ms", "3000", "--save", picture, "--", ...command(home)], { env: cleanEnv(home), timeout: 60000 })
          const r = JSON.parse(line.trim().split("\n").pop())
          if (r.paint_ms < 0) out[name].unseen++
          else out[name].paint.push(r.paint_ms)
          out[name].pss.push(r.pss_kib / 1024)
        } finally {
          rmSync(home, { recursive: true, force: true })
        }
      }
    }
  } finally {
    await service.stop()
    pages.close()
  }
  results.startup = out
  const ours = out.program
  for (const [name] of peers.slice(1)) table.add("start-up to the login form on screen", ours.paint, name, out[name].paint, "ms")
  for (const [name] of peers.slice(1)) table.add("idle memory, whole process tree (PSS)", ours.pss, name, out[name].pss, "MiB")
  for (const [name, r] of Object.entries(out)) if (r.unseen) table.note(`${name}: runs whose login form never showed`, String(r.unseen))
  table.note("frames taken for the login form", `${PAINTS}/*.png`)
}

// In the page: the engine's clock has whole milliseconds, so each call starts just past a
// clock edge, and its end is placed inside its tick by spinning to the next edge and then
// through one whole tick with the same loop (a rate measured right there, JIT state alike).
// The no-op floor of this timer is about 20 us. Calls timed so are apart by a tick or two, as
// a user's are; back-to-back calls (batch mean) are timed too.
const PAGE_TIMER = `
  const spin = () => { const t0 = performance.now(); let n = 0; while (performance.now() === t0) n++; return n };
  const timeCall = async (call) => {
    spin();
    const start = performance.now();
    await call();
    const t1 = performance.now();
    const rest = spin();
    const full = spin();
    return t1 + 1 - Math.min(rest, full) / full - start;
  };
  const echo = (message) => window.webkit.messageHandlers.echo.postMessage(JSON.stringify(message)).then((reply) => JSON.parse(reply));
  const greet = (name) => window.__VELMORA_INVOKE__("greet", { name });
  const greetEcho = (name) => echo({ cmd: "greet", args: { name } });
  const rounds = async (calls, makeArg) => {
    const out = { greet: [], echo: [], greet_batch: [], echo_batch: [] };
    for (let round = 0; round < ${ROUNDS}; round++) {
      const order = round % 2 ? [["echo", greetEcho], ["greet", greet]] : [["greet", greet], ["echo", greetEcho]];
      for (const [name, call] of order) {
        for (let i = 0; i < calls; i++) { const arg = makeArg(i); out[name].push(await timeCall(() => call(arg))) }
        const start = performance.now();
        for (let i = 0; i < calls; i++) await call(makeArg(i));
        out[name + "_batch"].push((performance.now() - start) / calls);
      }
    }
    return out;
  };`

async function greetBench() {
  const service = await serviceDouble()
  // greet prints each greeting: a pipe read by this harness would make every call wake it.
  const run = await startSession({ discardOutput: true })
  try {
    // A loaded machine may take longer than the driver's default script time-out.
    await run.session.request("POST", "/timeouts", { script: 300000 })
    const answer = await run.session.evaluate(
      `${PAGE_TIMER}
       // Both paths warm (compiled, caches filled) before anything is timed.
       for (let i = 0; i < 200; i++) { await greet("w" + i); await greetEcho("w" + i) }
       const small = await rounds(300, (i) => "n" + i);
       const big = "x".repeat(1024 * 1024 - 40);
       for (let i = 0; i < 3; i++) { await greet(big); await greetEcho(big) }
       const large = await rounds(5, () => big);
       const sample = await greetEcho("n");
       return { small, large, sample };`,
    )
    if (!answer.ok) throw new Error(String(answer.value))
    results.greet = answer.value
  } finally {
    await run.stop()
    await service.stop()
  }
  const { small, large } = results.greet
  const us = (xs) => xs.map((ms) => ms * 1000)
  const p = (xs, q) => percentile(us(xs), q)
  for (const q of [50, 99])
    table.pair(`greet round trip per call, p${q}`, `${p(small.greet, q).toFixed(0)} us (n=${small.greet.length})`, "echo + JSON.parse", `${p(small.echo, q).toFixed(0)} us`, p(small.greet, q) / p(small.echo, q))
  // The same p50 per round, to show how far it drifts within the run.
  const perRound = (xs) => Array.from({ length: ROUNDS }, (_, r) => percentile(us(xs.slice(r * 300, (r + 1) * 300)), 50))
  table.add("greet per call p50, per round", perRound(small.greet), "echo + JSON.parse", perRound(small.echo), "us")
  table.add("greet back-to-back, mean per call, per round", us(small.greet_batch), "echo + JSON.parse", us(small.echo_batch), "us")
  table.add("1 MB text greet round trip", large.greet, "echo + JSON.parse", large.echo, "ms")
}

const phases = { assets, http, frames, startup, greet: greetBench }
for (const name of ONLY) {
  const started = Date.now()
  try {
    await phases[name]()
  } catch (error) {
    table.note(`${name}: failed`, String(error.message ?? error).slice(0, 300))
  }
  console.error(`bench: ${name} took ${((Date.now() - started) / 1000).toFixed(0)} s`)
}
results.table = table.rows
writeFileSync(path.join(BENCH, "results.json"), JSON.stringify(results, null, 1))
console.log(`Machine: ${machineLine(results.machine)}`)
console.log(`Each figure: median [min..max] over interleaved runs on this machine; ratio = program ÷ peer of the medians, of times or memory: below 1, the program takes less. Raw figures: ${path.join(BENCH, "results.json")}; several runs' tables side by side: node bench/summary.mjs FILE...`)
table.print()
