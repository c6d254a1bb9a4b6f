// Runs every benchmark, each A/B (or A/B/C) interleaved in one run, and prints one table of
// ratios against the peers. BENCH_ROUNDS sets the rounds per peer (default 7);
// BENCH_ONLY=assets,http,startup,greet picks phases.
import { spawn } from "node:child_process"
import { mkdtempSync, rmSync, readFileSync, existsSync, writeFileSync } from "node:fs"
import { createServer } from "node:http"
import { tmpdir } from "node:os"
import path from "node:path"
import { fileURLToPath } from "node:url"
import { BUILD_DIR, startSession, sleep } from "../tests/e2e/lib/driver.mjs"
import { Table, spread, percentile, median } from "./stats.mjs"

const HERE = path.dirname(fileURLToPath(import.meta.url))
const ROOT = path.dirname(HERE)
const BENCH = path.join(BUILD_DIR, "bench")
const DIST = path.join(BUILD_DIR, "dist")
const ROUNDS = Number(process.env.BENCH_ROUNDS ?? 7)
const ONLY = (process.env.BENCH_ONLY ?? "assets,http,startup,greet").split(",")
const SERVICE_PORT = Number(process.env.BENCH_SERVICE_PORT ?? 8806)
const MiB = 1024 * 1024
const table = new Table()
const results = {}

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

async function http() {
  const server = await background("node", [path.join(HERE, "http_server.mjs")], /listening (\d+)/)
  try {
    const settings = { origin: `http://127.0.0.1:${server.match[1]}`, rounds: ROUNDS, small: 1000, concurrent: 50, bigMiB: 16, streamMiB: 64 }
    const r = tagged(await run(path.join(BENCH, "bench_http"), [path.join(BENCH, "page"), JSON.stringify(settings)]), "BENCH_HTTP")
    results.http = r
    if (!r.same.text || !r.same.binary) table.note("16 MiB bodies equal between the peers", "NO")
    table.add("1,000 small requests in sequence", r.small.bridge, "view fetch", r.small.view, "ms")
    if (r.floor) table.add("1,000 × two no-op commands in sequence (no HTTP)", r.floor.two, "view fetch of 1,000 small", r.floor.view, "ms")
    table.add("50 concurrent requests", r.concurrent.bridge, "view fetch", r.concurrent.view, "ms")
    for (const kind of ["text", "binary"]) {
      const rate = (xs) => xs.map((ms) => r.big_bytes / 1e6 / (ms / 1000))
      table.add(`16 MiB ${kind} body throughput`, rate(r[`big_${kind}`].bridge), "view fetch", rate(r[`big_${kind}`].view), "MB/s")
      const seen = r.crossing[kind]
      table.note(`bytes crossing per body byte, ${kind}`, seen.every((x) => x >= 1) ? `${median(seen).toFixed(3)} (measured at the transport)` : "not seen at the transport", "body bytes", median(seen).toFixed(3))
    }
    // Growth over the PSS just before the body, per body byte: bounded streaming keeps it near 0.
    const perByte = (kib) => (kib * 1024) / r.stream_bytes
    for (const role of ["ui", "web", "network"]) {
      const peak = (name) => r.memory[name].map((m) => perByte(m.after[`${role}_peak`] - m.before[role]))
      table.growth(`64 MiB stream: ${role} process peak growth per body byte`, peak("bridge"), "view fetch", peak("view"))
    }
    const kept = (name) => r.memory[name].map((m) => perByte(m.after.ui - m.before.ui))
    table.growth("64 MiB stream: ui process kept after it, per body byte", kept("bridge"), "view fetch", kept("view"))
  } finally {
    await server.stop()
  }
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

async function serviceDouble() {
  return background("node", [path.join(ROOT, "tests/service-double/server.mjs"), "--port", String(SERVICE_PORT)], /listening on (\S+)/)
}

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
  const out = Object.fromEntries(peers.map(([name]) => [name, { paint: [], pss: [], unsettled: 0 }]))
  try {
    for (let round = 0; round < ROUNDS; round++) {
      // Rotate the order so no peer always runs first after the same neighbour.
      const order = peers.map((_, i) => peers[(i + round) % peers.length])
      for (const [name, command] of order) {
        const home = mkdtempSync(path.join(tmpdir(), "velmora-bench-start-"))
        try {
          const line = await run(path.join(BENCH, "paint_probe"), ["--settle-ms", "2500", "--timeout-ms", "30000", "--idle-ms", "3000", "--", ...command(home)], { env: cleanEnv(home), timeout: 60000 })
          const r = JSON.parse(line.trim().split("\n").pop())
          if (!r.settled) out[name].unsettled++
          out[name].paint.push(r.paint_ms)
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
  for (const [name] of peers.slice(1)) table.add("start-up to the login page painted", ours.paint, name, out[name].paint, "ms")
  for (const [name] of peers.slice(1)) table.add("idle memory, whole process tree (PSS)", ours.pss, name, out[name].pss, "MiB")
  for (const [name, r] of Object.entries(out)) if (r.unsettled) table.note(`${name}: runs that never settled`, String(r.unsettled))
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
  table.note("greet round trip per call, p50", `${p(small.greet, 50).toFixed(0)} us (n=${small.greet.length})`, `echo + JSON.parse: ${p(small.echo, 50).toFixed(0)} us`, (p(small.greet, 50) / p(small.echo, 50)).toFixed(2))
  table.note("greet round trip per call, p99", `${p(small.greet, 99).toFixed(0)} us`, `echo + JSON.parse: ${p(small.echo, 99).toFixed(0)} us`, (p(small.greet, 99) / p(small.echo, 99)).toFixed(2))
  // The same p50 per round, to show how far it drifts within the run.
  const perRound = (xs) => Array.from({ length: ROUNDS }, (_, r) => percentile(us(xs.slice(r * 300, (r + 1) * 300)), 50))
  table.add("greet per call p50, per round", perRound(small.greet), "echo + JSON.parse", perRound(small.echo), "us")
  table.add("greet back-to-back, mean per call, per round", us(small.greet_batch), "echo + JSON.parse", us(small.echo_batch), "us")
  table.add("1 MB text greet round trip", large.greet, "echo + JSON.parse", large.echo, "ms")
}

const phases = { assets, http, startup, greet: greetBench }
for (const name of ONLY) {
  const started = Date.now()
  try {
    await phases[name]()
  } catch (error) {
    table.note(`${name}: failed`, String(error.message ?? error).slice(0, 300))
  }
  console.error(`bench: ${name} took ${((Date.now() - started) / 1000).toFixed(0)} s`)
}
writeFileSync(path.join(BENCH, "results.json"), JSON.stringify(results, null, 1))
console.log(`Each figure: median [min..max] over interleaved runs on this machine; ratio = ours / peer of the medians (throughput rows: ours / peer of MB/s). Raw figures: ${path.join(BENCH, "results.json")}`)
table.print()
