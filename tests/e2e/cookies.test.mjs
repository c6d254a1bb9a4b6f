// The native cookie jar across a kill: a sign-in whose answer has reached the page is on disk,
// so a program killed right then starts signed in.
import assert from "node:assert/strict"
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs"
import path from "node:path"
import { after, before, test } from "node:test"
import { ORIGIN, startSession, until } from "./lib/driver.mjs"
import { programPid } from "./lib/page_fetch.mjs"
import { startService } from "./lib/service.mjs"

const EMAIL = "jar@velmora.test"
const PASSWORD = "jar-pass-1"
const JAR = path.join(".local", "share", "com.kuv.client", ".cookies")

let service
before(async () => {
  service = await startService()
  // Signed up past the program, so the program's one cookie comes from the sign-in.
  const answer = await fetch(`${service.origin}/api/auth/sign-up/email`, {
    method: "POST",
    headers: { "content-type": "application/json", origin: ORIGIN },
    body: JSON.stringify({ email: EMAIL, password: PASSWORD, name: "Jar" }),
  })
  assert.equal(answer.status, 200, await answer.text())
})
after(async () => service?.stop())

// The sign-in as the page's auth client sends it, through the native fetch layer.
async function signInThroughBridge(session) {
  const answer = await session.evaluate(
    `
    const body = new TextEncoder().encode(JSON.stringify({ email: args[1], password: args[2], callbackURL: "/" }))
    const rid = await window.__VELMORA_INVOKE__("plugin:http|fetch", {
      clientConfig: { method: "POST", url: args[0] + "/api/auth/sign-in/email", headers: [["content-type", "application/json"]], data: Array.from(body) },
    })
    return (await window.__VELMORA_INVOKE__("plugin:http|fetch_send", { rid })).status
    `,
    service.origin,
    EMAIL,
    PASSWORD,
  )
  assert.ok(answer.ok, `sign-in failed: ${answer.value}`)
  return answer.value
}

const pathname = (session) => session.execute("return location.pathname")

test("a program killed right after the sign-in's answer starts signed in", async () => {
  const first = await startSession()
  let jar
  try {
    const pid = programPid(first.driverPid)
    assert.equal(await signInThroughBridge(first.session), 200)
    process.kill(pid, "SIGKILL")
    await until("the program to end", () => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, "utf8").split(" ")[2] === "Z")
    jar = readFileSync(path.join(first.home.home, JAR), "utf8")
  } finally {
    await first.stop()
  }
  assert.match(jar, /\tbetter-auth\.session_token\t/)

  const second = await startSession({
    prepareHome(home) {
      mkdirSync(path.dirname(path.join(home, JAR)), { recursive: true })
      writeFileSync(path.join(home, JAR), jar, { mode: 0o600 })
    },
  })
  try {
    await second.session.navigate(`${ORIGIN}/`)
    await until("the dashboard", async () => (await pathname(second.session)) === "/dashboard")
  } finally {
    await second.stop()
  }
})
