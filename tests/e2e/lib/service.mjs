// The service double for end-to-end runs, on the origin the program under test was built for.
import { spawn } from "node:child_process"
import { readFileSync, rmSync, writeFileSync, existsSync } from "node:fs"
import path from "node:path"
import { BUILD_DIR } from "./driver.mjs"

export const SERVICE_ORIGIN = /^SERVICE_ORIGIN:STRING=(.*)$/m.exec(readFileSync(path.join(BUILD_DIR, "CMakeCache.txt"), "utf8"))[1]
const SERVER = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../service-double/server.mjs")

/** Starts the double; `flags` are its command-line flags. */
export async function startService(flags = []) {
  const { hostname, port } = new URL(SERVICE_ORIGIN)
  if (hostname !== "127.0.0.1") throw new Error(`the end-to-end suite needs a loopback SERVICE_ORIGIN, not ${SERVICE_ORIGIN}`)
  const child = spawn(process.execPath, [SERVER, "--port", port, ...flags], { stdio: ["ignore", "pipe", "pipe"] })
  let errors = ""
  child.stderr.on("data", (chunk) => (errors += chunk))
  await new Promise((resolve, reject) => {
    let out = ""
    child.stdout.on("data", (chunk) => {
      out += chunk
      if (out.includes("listening on")) resolve()
    })
    child.on("exit", (code) => reject(new Error(`the service double exited with ${code}: ${errors}`)))
  })
  return {
    origin: SERVICE_ORIGIN,
    async control(route, body = {}) {
      const response = await fetch(`${SERVICE_ORIGIN}/__control/${route}`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(body),
      })
      if (!response.ok) throw new Error(`control ${route}: ${response.status} ${await response.text()}`)
      return response.json()
    },
    async stop() {
      child.kill("SIGTERM")
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on("exit", resolve)))
    },
  }
}

const DOUBLE_DIR = path.join(BUILD_DIR, "e2e-app", "resources", "squashfs-win64")

/** Tells the Moonlight double beside the program under test how to answer, and reads what it saw. */
export const moonlight = {
  controlFile: path.join(DOUBLE_DIR, "moonlight-double.json"),
  logFile: path.join(DOUBLE_DIR, "moonlight-double.log"),
  configure(settings = {}) {
    rmSync(this.logFile, { force: true })
    writeFileSync(this.controlFile, JSON.stringify({ log: this.logFile, ...settings }))
  },
  runs() {
    if (!existsSync(this.logFile)) return []
    return readFileSync(this.logFile, "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line).argv.slice(1))
  },
  reset() {
    rmSync(this.controlFile, { force: true })
    rmSync(this.logFile, { force: true })
  },
}

/**
 * Signs a player up through the service's own auth endpoint, reached from the page through the
 * native fetch layer as the page's auth client would: the session cookie lands in the native jar.
 * Answers the HTTP status.
 */
export async function signUpThroughBridge(session, origin, email, password, name) {
  const answer = await session.evaluate(
    `
    const body = new TextEncoder().encode(JSON.stringify({ email: args[1], password: args[2], name: args[3] }))
    const rid = await window.__VELMORA_INVOKE__("plugin:http|fetch", {
      clientConfig: { method: "POST", url: args[0] + "/api/auth/sign-up/email", headers: [["content-type", "application/json"]], data: Array.from(body) },
    })
    return (await window.__VELMORA_INVOKE__("plugin:http|fetch_send", { rid })).status
    `,
    origin,
    email,
    password,
    name,
  )
  if (!answer.ok) throw new Error(`sign-up failed: ${answer.value}`)
  return answer.value
}
