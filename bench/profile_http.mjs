// Profiles the program's processes while its page reads large bodies, one kind at a time,
// through one peer: perf's cpu-clock samples of the UI process and of the web process, with
// call graphs, one report per process and kind. A profile, not a figure: the ratios are
// run.mjs's. Needs `perf` and the bench build (make bench once).
//   node bench/profile_http.mjs [OUT_DIR]
// With PROFILE_WHOLE_READS=N it samples nothing and instead times N rounds of nativeFetch's
// whole read against the engine's own arrayBuffer() of the same kind of response, interleaved.
//   PROFILE_KINDS=text,binary PROFILE_PEER=program|view PROFILE_REPEAT=8 PROFILE_MIB=16
import { spawn, execFileSync } from "node:child_process"
import { mkdirSync, readFileSync, writeFileSync } from "node:fs"
import path from "node:path"
import { fileURLToPath } from "node:url"
import { BUILD_DIR, startSession } from "../tests/e2e/lib/driver.mjs"
import { programPid } from "../tests/e2e/lib/page_fetch.mjs"
import { SERVICE_ORIGIN } from "../tests/e2e/lib/service.mjs"
import { record, webProcess } from "./perf_record.mjs"

const HERE = path.dirname(fileURLToPath(import.meta.url))
const ROOT = path.dirname(HERE)
const OUT = path.resolve(process.argv[2] ?? path.join(BUILD_DIR, "profile"))
const KINDS = (process.env.PROFILE_KINDS ?? "text,binary").split(",")
const PEER = process.env.PROFILE_PEER ?? "program"
const REPEAT = Number(process.env.PROFILE_REPEAT ?? 8)
const MIB = Number(process.env.PROFILE_MIB ?? 16)
const WHOLE_READS = Number(process.env.PROFILE_WHOLE_READS ?? 0)

// The engine's whole read of a stream built by the page trails its last piece; nativeFetch's
// own joins the pieces once.
const WHOLE_READ_AB = `
  const [origin, rounds, size] = args
  const engine = Response.prototype.arrayBuffer
  const times = {}
  for (let round = 0; round < rounds; round++) for (const kind of ["text", "binary"]) {
    for (const how of round % 2 ? ["own", "engine"] : ["engine", "own"]) {
      const start = performance.now()
      const response = await window.__VELMORA_BENCH__.nativeFetch(origin + "/__bench/big/" + kind + "?size=" + size + "&n=" + Math.random(), { credentials: "include" })
      const body = how === "own" ? await response.arrayBuffer() : await engine.call(response)
      if (body.byteLength !== size) throw new Error("short body: " + body.byteLength)
      ;(times[kind + " " + how] ??= []).push(performance.now() - start)
    }
  }
  return times`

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

function report(file, to) {
  const flat = execFileSync("perf", ["report", "-i", file, "--stdio", "--no-children", "--sort", "dso,sym", "-g", "none", "--percent-limit", "0.5"], { maxBuffer: 1 << 26 }).toString()
  const dsos = execFileSync("perf", ["report", "-i", file, "--stdio", "--no-children", "--sort", "dso", "-g", "none"], { maxBuffer: 1 << 26 }).toString()
  const graph = execFileSync("perf", ["report", "-i", file, "--stdio", "--children", "--sort", "sym", "-g", "caller,0.5,callee", "--percent-limit", "3"], { maxBuffer: 1 << 26 }).toString()
  writeFileSync(to, dsos + "\n" + flat + "\n" + graph)
}

mkdirSync(OUT, { recursive: true })
const double = await background("node", [path.join(ROOT, "tests/service-double/server.mjs"), "--port", "0"], /listening on (\S+)/)
const data = await background("node", [path.join(HERE, "http_server.mjs"), "--port", new URL(SERVICE_ORIGIN).port, "--upstream", double.match[1]], /listening (\d+)/)
const run = await startSession({ discardOutput: true })
try {
  await run.session.request("POST", "/timeouts", { script: 600000 })
  const script = readFileSync(path.join(BUILD_DIR, "bench", "page", "http.js"), "utf8")
  const loaded = await run.session.evaluate(`${script}; return !!window.__VELMORA_BENCH__`)
  if (!loaded.ok || !loaded.value) throw new Error(`bench script: ${loaded.value}`)
  const ui = programPid(run.driverPid)
  const web = webProcess(ui)
  const fetchAll = `
    const [url, times, size, peer] = args
    const get = peer === "view" ? (u) => fetch(u, { credentials: "include" }) : (u) => window.__VELMORA_BENCH__.nativeFetch(u, { credentials: "include" })
    const start = performance.now()
    for (let i = 0; i < times; i++) {
      const body = await (await get(url + "&n=" + i + "-" + Math.random())).arrayBuffer()
      if (body.byteLength !== size) throw new Error("short body: " + body.byteLength)
    }
    return performance.now() - start`
  if (WHOLE_READS > 0) {
    const answer = await run.session.evaluate(`return (async () => {${WHOLE_READ_AB}})()`, SERVICE_ORIGIN, WHOLE_READS, MIB * 1024 * 1024)
    if (!answer.ok) throw new Error(String(answer.value))
    const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1]
    for (const kind of ["text", "binary"]) {
      const own = answer.value[`${kind} own`]
      const engine = answer.value[`${kind} engine`]
      const ratios = own.map((x, i) => x / engine[i])
      console.log(`${MIB} MiB ${kind}: nativeFetch's arrayBuffer ${median(own).toFixed(0)} ms, the engine's ${median(engine).toFixed(0)} ms (medians of ${own.length}); own ÷ engine per round: median ${median(ratios).toFixed(2)} [${Math.min(...ratios).toFixed(2)}..${Math.max(...ratios).toFixed(2)}]`)
    }
  }
  for (const kind of WHOLE_READS > 0 ? [] : KINDS) {
    const size = MIB * 1024 * 1024
    const url = `${SERVICE_ORIGIN}/__bench/big/${kind}?size=${size}`
    // One read ahead of the samples, so first-use work stays out of them.
    await run.session.evaluate(`return (async () => {${fetchAll}})()`, url, 1, size, PEER)
    const files = { ui: path.join(OUT, `${PEER}-${kind}-ui.data`), web: path.join(OUT, `${PEER}-${kind}-web.data`) }
    const perf = { ui: record(ui, files.ui, 1999), web: record(web, files.web, 1999) }
    await new Promise((r) => setTimeout(r, 500))
    const answer = await run.session.evaluate(`return (async () => {${fetchAll}})()`, url, REPEAT, size, PEER)
    await perf.ui.stop()
    await perf.web.stop()
    if (!answer.ok) throw new Error(`${kind}: ${answer.value}`)
    console.log(`${PEER} ${kind}: ${REPEAT} × ${MIB} MiB in ${answer.value.toFixed(0)} ms`)
    for (const role of ["ui", "web"]) report(files[role], files[role].replace(/\.data$/, ".txt"))
  }
} finally {
  await run.stop()
  await data.stop()
  await double.stop()
}
