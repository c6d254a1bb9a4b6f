// The program with its data folder on a file system that stops answering (frozen, as a disk
// that hangs): the page's log calls are answered at once, and closing the window ends the
// program, which says how many records it could not write. Needs the administrator's rights,
// a free loop device and mkfs.ext4; skipped without them.
import assert from "node:assert/strict"
import { execFileSync } from "node:child_process"
import { existsSync, mkdirSync, readFileSync } from "node:fs"
import path from "node:path"
import { describe, test } from "node:test"
import { startSession, until } from "./lib/driver.mjs"

const DATA = [".local", "share", "com.kuv.client"]

function canFreeze() {
  if (process.getuid?.() !== 0) return false
  return ["/usr/sbin/losetup", "/usr/sbin/mkfs.ext4", "/usr/sbin/fsfreeze"].every(existsSync)
}

function ended(pid) {
  try {
    process.kill(pid, 0)
    return readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "")[0] === "Z"
  } catch {
    return true
  }
}

// Fails when `promise` has not settled within a bound far past any answer that came at all.
function answered(promise, what) {
  let timer
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(`no answer: ${what}`)), 30000)))
  return Promise.race([promise, late]).finally(() => clearTimeout(timer))
}

describe("a data folder on a disk that stops answering", () => {
  test("the log's calls are answered, and closing the window ends the program", { skip: !canFreeze() && "needs the administrator, losetup, mkfs.ext4 and fsfreeze" }, async () => {
    let image
    let device
    let mounted
    let frozen = false
    let run
    try {
      run = await startSession({
        prepareHome(home) {
          image = path.join(home, "..", `${path.basename(home)}.img`)
          execFileSync("truncate", ["-s", "64M", image])
          execFileSync("/usr/sbin/mkfs.ext4", ["-q", "-F", image])
          device = execFileSync("/usr/sbin/losetup", ["--find", "--show", image], { encoding: "utf8" }).trim()
          mounted = path.join(home, ...DATA)
          mkdirSync(mounted, { recursive: true })
          execFileSync("mount", [device, mounted])
        },
      })
      const { session, home } = run
      const logged = await session.invoke("plugin:log|log", { level: 5, message: "before the freeze" })
      assert.ok(logged.ok, String(logged.value))
      await until("the line in the log file", () => home.readLog().includes("before the freeze"))

      execFileSync("/usr/sbin/fsfreeze", ["--freeze", mounted])
      frozen = true
      for (let i = 0; i < 5; i++) {
        const call = await answered(session.invoke("plugin:log|log", { level: 5, message: `while frozen ${i}` }), `log call ${i}`)
        assert.ok(call.ok, String(call.value))
      }
      assert.equal(await answered(session.execute("return 1 + 1"), "a script"), 2)

      const pid = run.programPid
      await answered(session.closeWindow().catch(() => {}), "the window's close")
      await until("the program to end", () => ended(pid), { timeout: 30000 })
      const said = run.driverOutput().match(/(\d+) log records? (?:was|were) not written to (.*): it did not answer in time/)
      assert.ok(said, `no word of the records: ${run.driverOutput().slice(-2000)}`)
      assert.ok(Number(said[1]) >= 5, said[0])
      assert.equal(said[2], home.logFile)
    } finally {
      if (frozen) execFileSync("/usr/sbin/fsfreeze", ["--unfreeze", mounted])
      await run?.stop({ keepHome: true })
      if (mounted) execFileSync("umount", ["--lazy", mounted])
      if (device) execFileSync("/usr/sbin/losetup", ["--detach", device])
      run?.home.cleanup()
      if (image) execFileSync("rm", ["-f", image])
    }
  })
})
