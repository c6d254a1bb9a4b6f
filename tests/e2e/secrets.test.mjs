// After the account's whole road (sign-up, sign-in, password change) no password, cookie value
// or session token is in the log, the program's output or any file it wrote but the jar; the
// jar is the owner's alone.
import assert from "node:assert/strict"
import { readFileSync, statSync } from "node:fs"
import path from "node:path"
import { test } from "node:test"
import { startSession } from "./lib/driver.mjs"
import { fetchAll, filesUnder, install } from "./lib/page_fetch.mjs"
import { startService } from "./lib/service.mjs"

const EMAIL = "secrets@velmora.test"
const FIRST = "first-Password-7431"
const SECOND = "second-Password-9902"

test("no secret is written anywhere but the jar, and the jar is private", async (t) => {
  const service = await startService()
  const run = await startSession()
  const cookieValues = new Set()
  try {
    await install(run.session)
    const post = async (route, body) => {
      const answer = await fetchAll(run.session, `${service.origin}/api/auth/${route}`, {
        method: "POST",
        headers: [["content-type", "application/json"]],
        body: JSON.stringify(body),
      })
      assert.ok(answer.ok, `${route}: ${answer.value}`)
      assert.equal(answer.value.status, 200, `${route}: ${answer.value.text}`)
      return answer.value
    }
    await post("sign-up/email", { email: EMAIL, password: FIRST, name: "Secret Keeper" })
    await post("sign-in/email", { email: EMAIL, password: FIRST })
    await post("change-password", { currentPassword: FIRST, newPassword: SECOND, revokeOtherSessions: true })
    await post("sign-in/email", { email: EMAIL, password: SECOND })
  } finally {
    await run.stop({ keepHome: true })
    await service.stop()
  }
  try {
    const data = path.join(run.home.home, ".local", "share", "com.kuv.client")
    const jar = path.join(data, ".cookies")
    assert.equal(statSync(jar).mode & 0o777, 0o600)
    await t.test("the data folder is not open to everyone", () =>
      assert.equal(statSync(data).mode & 0o007, 0, `mode ${(statSync(data).mode & 0o777).toString(8)}`))
    // The page never sees Set-Cookie: the values to look for are the jar's own.
    for (const line of readFileSync(jar, "utf8").split("\n")) {
      const fields = line.split("\t")
      if (fields.length !== 7) continue
      const value = decodeURIComponent(fields[6])
      cookieValues.add(fields[6])
      cookieValues.add(value)
      // The token part of a signed value, on its own.
      for (const part of value.split(".")) if (part.length >= 16) cookieValues.add(part)
    }
    assert.ok(cookieValues.size > 0, "the jar holds no session")

    const secrets = [FIRST, SECOND, ...cookieValues]
    const places = [{ name: "standard output and error", text: run.driverOutput() }]
    for (const file of filesUnder(run.home.home)) {
      if (file !== jar) places.push({ name: path.relative(run.home.home, file), text: readFileSync(file).toString("latin1") })
    }
    t.diagnostic(`${secrets.length} secrets looked for in ${places.length} places`)
    assert.ok(places.some((place) => place.name.endsWith("Velmora_Client.log")), "no log file was written")
    for (const place of places) {
      for (const secret of secrets) assert.ok(!place.text.includes(secret), `${place.name} holds a secret (${secret.slice(0, 4)}…)`)
    }
  } finally {
    run.home.cleanup()
  }
})
