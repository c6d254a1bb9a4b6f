// A small W3C WebDriver client for WebKitWebDriver, and helpers to run the program under test.
import { spawn } from "node:child_process"
import { mkdtempSync, rmSync, existsSync, readFileSync } from "node:fs"
import { createServer } from "node:net"
import { tmpdir } from "node:os"
import path from "node:path"

export const BUILD_DIR = path.resolve(process.env.VELMORA_BUILD_DIR ?? "build")
export const APP = path.join(BUILD_DIR, "e2e-app", "velmora-client-test")
export const X11_WINDOW = path.join(BUILD_DIR, "tests", "x11_window")
export const TITLE = "Velmora Client"
export const ORIGIN = "velmora://localhost"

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

export async function until(what, check, { timeout = 10000, interval = 100 } = {}) {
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

/** Starts the program directly (no driver) and collects its output and exit code. */
export function launch({ home, env = {}, args = [] }) {
  const child = spawn(APP, args, { env: programEnv(home, env), stdio: ["ignore", "pipe", "pipe"] })
  const run = { child, stdout: "", stderr: "" }
  child.stdout.on("data", (chunk) => (run.stdout += chunk))
  child.stderr.on("data", (chunk) => (run.stderr += chunk))
  run.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })))
  return run
}

export function x11(...args) {
  return new Promise((resolve) => {
    const child = spawn(X11_WINDOW, args, { stdio: ["ignore", "pipe", "pipe"] })
    let out = ""
    child.stdout.on("data", (chunk) => (out += chunk))
    child.on("exit", (code) => resolve({ code, out }))
  })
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
    return fetch(`${this.base}/session/${this.id}`, { method: "DELETE" }).catch(() => {})
  }
}

/**
 * Starts WebKitWebDriver, which starts the program as `PROGRAM --automation` with a fresh HOME,
 * and opens a session on the program's window.
 */
/** `discardOutput` sends the program's standard output nowhere, as for a program started from the desktop. */
export async function startSession({ env = {}, binary = APP, args = ["--automation"], waitForPage = true, prepareHome, discardOutput = false } = {}) {
  const home = freshHome()
  if (prepareHome) prepareHome(home.home)
  const port = await freePort()
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: programEnv(home.home, typeof env === "function" ? env(home.home) : env),
    stdio: ["ignore", discardOutput ? "ignore" : "pipe", "pipe"],
  })
  let driverOutput = ""
  driver.stdout?.on("data", (chunk) => (driverOutput += chunk))
  driver.stderr.on("data", (chunk) => (driverOutput += chunk))
  const base = `http://127.0.0.1:${port}`
  await until("the driver", async () => (await fetch(`${base}/status`)).ok)
  const response = await fetch(`${base}/session`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } },
    }),
  })
  const json = await response.json()
  if (!response.ok) {
    driver.kill()
    home.cleanup()
    throw new Error(`no session: ${JSON.stringify(json)} ${driverOutput}`)
  }
  const session = new Session(base, json.value.sessionId)
  if (waitForPage) await until("the page", async () => (await session.execute("return document.readyState")) === "complete")
  return {
    session,
    home,
    driverPid: driver.pid,
    driverOutput: () => driverOutput,
    /** Ends the program; `keepHome` leaves its files for the caller to read and remove. */
    async stop({ keepHome = false } = {}) {
      await session.end()
      driver.kill()
      await new Promise((resolve) => (driver.exitCode !== null ? resolve() : driver.on("exit", resolve)))
      if (!keepHome) home.cleanup()
    },
  }
}
