// A small W3C WebDriver client for WebKitWebDriver, and helpers to run the program under test.
import { execFileSync, spawn } from "node:child_process"
import { mkdtempSync, rmSync, existsSync, readFileSync } from "node:fs"
import { createServer } from "node:net"
import { tmpdir } from "node:os"
import path from "node:path"

export const BUILD_DIR = path.resolve(process.env.VELMORA_BUILD_DIR ?? "build")
export const APP = path.join(BUILD_DIR, "e2e-app", "velmora-client-test")
export const X11_WINDOW = path.join(BUILD_DIR, "tests", "x11_window")
export const TITLE = "Velmora Client"
export const ORIGIN = "velmora://localhost"

// Generous for a loaded two-core machine: a deadline here only ends a wait that would never end.
export const START_MS = 180000
const END_MS = 60000

// Every process a test starts leads a process group of its own (the program's web processes
// and the driver's program included), and every group still known is killed when the test
// file's process ends, however it ends: a test that failed half-way, or the runner's time-out.
const groups = new Set()
function killGroups() {
  for (const group of groups) {
    try {
      process.kill(-group, "SIGKILL")
    } catch {}
  }
}
process.on("exit", killGroups)
for (const [signal, number] of [["SIGTERM", 15], ["SIGINT", 2], ["SIGHUP", 1]]) {
  process.on(signal, () => {
    killGroups()
    process.exit(128 + number)
  })
}

export function spawnGroup(file, args, options) {
  const child = spawn(file, args, { ...options, detached: true })
  if (child.pid) groups.add(child.pid)
  return child
}

function running(pid) {
  try {
    process.kill(pid, 0)
  } catch {
    return false
  }
  // A zombie has ended: only its parent has yet to hear of it.
  try {
    return readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "")[0] !== "Z"
  } catch {
    return false
  }
}

function groupAlive(group) {
  try {
    process.kill(-group, 0)
  } catch {
    return false
  }
  try {
    const out = execFileSync("ps", ["-e", "-o", "pgid=,stat="], { encoding: "utf8" })
    return out.split("\n").some((line) => {
      const [pgid, stat] = line.trim().split(/\s+/)
      return Number(pgid) === group && !stat.startsWith("Z")
    })
  } catch {
    return false
  }
}

/**
 * Ends a process group started here: waits up to `graceMs` for it to end by itself, then kills
 * whatever of it is left, and answers once none of it runs.
 */
export async function endGroup(group, { graceMs = 0 } = {}) {
  if (graceMs > 0) await until("the processes to end", () => !groupAlive(group), { timeout: graceMs }).catch(() => {})
  try {
    process.kill(-group, "SIGKILL")
  } catch {}
  await until(`process group ${group} to end`, () => !groupAlive(group), { timeout: END_MS })
  groups.delete(group)
}

/** The processes a process started, by id. */
export function childrenOf(pid) {
  try {
    const out = execFileSync("ps", ["-o", "pid=", "--ppid", String(pid)], { encoding: "utf8" })
    return out.split("\n").map((line) => Number(line.trim())).filter(Boolean)
  } catch {
    return []
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.unref()
    server.on("error", reject)
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

export async function until(what, check, { timeout = 30000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout
  let last
  for (;;) {
    try {
      last = await check()
      if (last) return last
    } catch (error) {
      last = error
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}: ${last}`)
    await sleep(interval)
  }
}

/** A fresh HOME for one run of the program, removed by cleanup(). */
export function freshHome() {
  const home = mkdtempSync(path.join(tmpdir(), "velmora-e2e-"))
  return {
    home,
    logFile: path.join(home, ".local", "share", "com.kuv.client", "logs", "Velmora_Client.log"),
    readLog() {
      return existsSync(this.logFile) ? readFileSync(this.logFile, "utf8") : ""
    },
    cleanup() {
      // The web view's helper processes may still be writing there for a moment after the program ends.
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 })
    },
  }
}

function programEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra }
  delete env.XDG_DATA_HOME
  delete env.XDG_CONFIG_HOME
  delete env.XDG_CACHE_HOME
  return env
}

/**
 * Starts the program directly (no driver) and collects its output and exit code. `end()` kills
 * it and its web processes if they still run and answers once they are gone: call it in a
 * `finally` whatever the test saw.
 */
export function launch({ home, env = {}, args = [] }) {
  const child = spawnGroup(APP, args, { env: programEnv(home, env), stdio: ["ignore", "pipe", "pipe"] })
  const run = { child, pid: child.pid, stdout: "", stderr: "" }
  child.stdout.on("data", (chunk) => (run.stdout += chunk))
  child.stderr.on("data", (chunk) => (run.stderr += chunk))
  run.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })))
  /** Waits for this program's own window (by its process id) to be mapped; answers whether it was. */
  run.window = async (seconds = START_MS / 1000) => (await x11("wait", TITLE, String(seconds), "--pid", String(child.pid))).code === 0
  run.end = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(-child.pid, "SIGKILL")
      } catch {}
    }
    await run.exited
    await endGroup(child.pid)
  }
  return run
}

/** Runs the X11 window probe; `--pid PID` among the arguments limits it to that process's windows. */
export function x11(...args) {
  return new Promise((resolve) => {
    const child = spawn(X11_WINDOW, args, { stdio: ["ignore", "pipe", "pipe"] })
    let out = ""
    let err = ""
    child.stdout.on("data", (chunk) => (out += chunk))
    child.stderr.on("data", (chunk) => (err += chunk))
    child.on("exit", (code) => resolve({ code, out, err }))
  })
}

/**
 * Records which processes map a top-level window from now on. `stop()` answers the ids of the
 * processes that did, every event the display had sent by then included; null for a window
 * whose process could not be read (one already gone, say).
 */
export async function watchWindows() {
  const child = spawn(X11_WINDOW, ["watch"], { stdio: ["pipe", "pipe", "pipe"] })
  let out = ""
  const exited = new Promise((resolve) => child.on("exit", resolve))
  child.stdout.on("data", (chunk) => (out += chunk))
  await until("the window watch", async () => {
    if (child.exitCode !== null) throw new Error(`the window watch ended with ${child.exitCode}`)
    return out.startsWith("ready\n")
  })
  let stopped
  return {
    stop() {
      stopped ??= (async () => {
        child.stdin.end()
        await exited
        return [...out.matchAll(/^mapped (\d+|unknown)$/gm)].map((match) => (match[1] === "unknown" ? null : Number(match[1])))
      })()
      return stopped
    },
  }
}

class WebDriverError extends Error {
  constructor(status, body) {
    super(`${body?.value?.error ?? status}: ${body?.value?.message ?? JSON.stringify(body)}`)
    this.error = body?.value?.error
  }
}

export class Session {
  constructor(base, id) {
    this.base = base
    this.id = id
  }

  async request(method, route, body) {
    const response = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const json = await response.json().catch(() => ({}))
    if (!response.ok) throw new WebDriverError(response.status, json)
    return json.value
  }

  url() {
    return this.request("GET", "/url")
  }
  navigate(url) {
    return this.request("POST", "/url", { url })
  }
  /**
   * Navigates and answers once a new document at least as far as `readyState` "complete" is
   * up: the old one's state can no longer be mistaken for the new one's.
   */
  async load(url, wait = {}) {
    await this.execute("window.__velmoraEarlier = true").catch(() => {})
    await this.navigate(url)
    await until(`the document at ${url}`, () => this.execute("return document.readyState === 'complete' && window.__velmoraEarlier !== true"), wait)
  }
  title() {
    return this.request("GET", "/title")
  }
  windowRect() {
    return this.request("GET", "/window/rect")
  }
  maximize() {
    return this.request("POST", "/window/maximize", {})
  }
  execute(script, ...args) {
    return this.request("POST", "/execute/sync", { script, args })
  }
  executeAsync(script, ...args) {
    return this.request("POST", "/execute/async", { script, args })
  }
  /** Runs `fn`'s body in the page as an async function and returns its value. */
  evaluate(body, ...args) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false, value: error instanceof Error ? String(error) : error }));`,
      ...args,
    )
  }
  /** Calls a native command from the page; answers {ok, value}. */
  invoke(cmd, args) {
    return this.evaluate(`return await window.__VELMORA_INVOKE__(args[0], args[1]);`, cmd, args)
  }
  async find(css) {
    const found = await this.request("POST", "/element", { using: "css selector", value: css })
    return Object.values(found)[0]
  }
  /** The first element of `tag` whose whole text is `text`, or nothing. */
  async byText(tag, text) {
    const literal = text.includes("'") ? `"${text}"` : `'${text}'`
    const found = await this.request("POST", "/elements", { using: "xpath", value: `//${tag}[normalize-space(.)=${literal}]` })
    return found.length ? Object.values(found[0])[0] : undefined
  }
  /** Clicks the first `tag` whose whole text is `text`, once there is one. */
  async press(text, tag = "button", wait = {}) {
    await this.click(await until(`a ${tag} "${text}"`, () => this.byText(tag, text), wait))
  }
  click(element) {
    return this.request("POST", `/element/${element}/click`, {})
  }
  actions(actions) {
    return this.request("POST", "/actions", { actions })
  }
  /** Saves a PNG of the page as it shows now. */
  async screenshot(file) {
    const { writeFileSync } = await import("node:fs")
    writeFileSync(file, Buffer.from(await this.request("GET", "/screenshot"), "base64"))
  }
  closeWindow() {
    return this.request("DELETE", "/window")
  }
  end() {
    return fetch(`${this.base}/session/${this.id}`, { method: "DELETE", signal: AbortSignal.timeout(END_MS) }).catch(() => {})
  }
}

/**
 * Starts WebKitWebDriver, which starts the program as `PROGRAM --automation` with a fresh HOME,
 * and opens a session on the program's window. If anything fails on the way, the driver and the
 * program it started are ended before the error is thrown.
 */
/** `discardOutput` sends the program's standard output nowhere, as for a program started from the desktop. */
export async function startSession({ env = {}, binary = APP, args = ["--automation"], waitForPage = true, prepareHome, discardOutput = false } = {}) {
  const home = freshHome()
  if (prepareHome) prepareHome(home.home)
  const port = await freePort()
  const driver = spawnGroup("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: programEnv(home.home, typeof env === "function" ? env(home.home) : env),
    stdio: ["ignore", discardOutput ? "ignore" : "pipe", "pipe"],
  })
  let driverOutput = ""
  driver.stdout?.on("data", (chunk) => (driverOutput += chunk))
  driver.stderr.on("data", (chunk) => (driverOutput += chunk))
  const driverExited = new Promise((resolve) => (driver.exitCode !== null ? resolve() : driver.on("exit", resolve)))
  const base = `http://127.0.0.1:${port}`
  // The program the driver started: its child, if it has one yet.
  let program
  const findProgram = () => (program ??= childrenOf(driver.pid)[0])
  const end = async ({ graceMs = 0 } = {}) => {
    findProgram()
    await endGroup(driver.pid, { graceMs })
    await driverExited
    // Should the driver have put it in a group of its own.
    if (program && running(program)) {
      try {
        process.kill(program, "SIGKILL")
      } catch {}
      await until(`the program ${program} to end`, () => !running(program), { timeout: END_MS })
    }
  }
  let session
  try {
    await until("the driver", async () => {
      if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${driver.exitCode}: ${driverOutput}`)
      return (await fetch(`${base}/status`)).ok
    }, { timeout: START_MS })
    const response = await fetch(`${base}/session`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
      }),
      signal: AbortSignal.timeout(START_MS),
    })
    const json = await response.json()
    if (!response.ok) throw new Error(`no session: ${JSON.stringify(json)} ${driverOutput}`)
    session = new Session(base, json.value.sessionId)
    findProgram()
    if (waitForPage) {
      await until("the page", async () => (await session.execute("return document.readyState")) === "complete", { timeout: START_MS })
    }
  } catch (error) {
    await end()
    home.cleanup()
    throw error
  }
  return {
    session,
    home,
    driverPid: driver.pid,
    /** The program's process id, for its window (`x11(..., "--pid", pid)`) and its memory. */
    programPid: program,
    driverOutput: () => driverOutput,
    /**
     * Ends the program and answers once it and its web processes are gone; `keepHome` leaves
     * its files for the caller to read and remove.
     */
    async stop({ keepHome = false } = {}) {
      await session.end()
      driver.kill()
      // The driver ends the program as a closed window would: time to save what it keeps.
      await end({ graceMs: END_MS })
      if (!keepHome) home.cleanup()
    },
  }
}
