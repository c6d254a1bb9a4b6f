// The real program through a series of faults. After each: every call the page made was
// answered, the program still answers, and nothing stored was lost.
import assert from "node:assert/strict"
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs"
import { tmpdir } from "node:os"
import path from "node:path"
import { after, before, describe, test } from "node:test"
import { APP, freshHome, launch, sleep, startSession, until } from "./lib/driver.mjs"
import { startFaultServer } from "./lib/fault_server.mjs"
import { calls, fetchAll, install, programPid } from "./lib/page_fetch.mjs"

const DATA = [".local", "share", "com.kuv.client"]
const jarOf = (home) => path.join(home, ...DATA, ".cookies")
const KEEP = "keep=stored"

// The jar's cookies as name=value, or the reason it is not a jar we wrote.
function readJar(file) {
  const text = readFileSync(file, "utf8")
  if (!text.startsWith("# Netscape HTTP Cookie File\n")) return { damaged: "no header" }
  const cookies = []
  for (const line of text.split("\n")) {
    if (line === "" || (line.startsWith("#") && !line.startsWith("#HttpOnly_"))) continue
    const fields = line.split("\t")
    if (fields.length !== 7) return { damaged: `line ${JSON.stringify(line.slice(0, 80))}` }
    cookies.push(`${fields[5]}=${fields[6]}`)
  }
  return { cookies }
}

const jarLine = (name, value) => `127.0.0.1\tFALSE\t/\tFALSE\t1999999999\t${name}\t${value}`
const JAR = `# Netscape HTTP Cookie File\n${jarLine("keep", "stored")}\n${jarLine("other", "also")}\n`

// The page's calls all answered, greet answers, and the stored cookie still goes out.
async function checkStillWhole(session, origin) {
  const counted = await calls(session)
  assert.equal(counted.settled, counted.issued, "a call was never answered")
  const greeted = await session.invoke("greet", { name: "after" })
  assert.ok(greeted.ok, `greet: ${greeted.value}`)
  const sent = await fetchAll(session, `${origin}/cookies`)
  assert.ok(sent.ok, `cookies: ${sent.value}`)
  assert.match(sent.value.text, new RegExp(KEEP))
}

async function setScriptTimeout(session, ms) {
  await session.request("POST", "/timeouts", { script: ms })
}

describe("network faults", () => {
  let server
  let run

  before(async () => {
    server = await startFaultServer()
    run = await startSession()
    await setScriptTimeout(run.session, 60000)
    await install(run.session)
    const set = await fetchAll(run.session, `${server.origin}/set?name=keep&value=stored`)
    assert.ok(set.ok, String(set.value))
  })

  after(async () => {
    await run?.stop()
    await server?.stop()
  })

  const FAULTS = [
    { fault: "service down", down: true, url: "/ok", answer: "rejected" },
    { fault: "500", url: "/500", answer: "ok", check: (value) => assert.equal(value.status, 500) },
    { fault: "garbage body", url: "/garbage", answer: "rejected" },
    { fault: "a body that never ends, abandoned by the page", url: "/endless", cancelAfterMs: 1500, answer: "rejected" },
    { fault: "a 1 MB header", url: "/big-header", answer: "rejected" },
    {
      fault: "a 1 MB header, named as what it is",
      url: "/big-header",
      answer: "rejected",
      check: (value) => assert.match(String(value), /headers are larger than the limit/),
    },
    { fault: "a connection reset mid-body", url: "/reset", answer: "rejected" },
    { fault: "a redirect loop", url: "/loop", answer: "rejected", check: (value) => assert.match(String(value), /more than 20 redirects/) },
    { fault: "a silent server past the page's deadline", url: "/silent", cancelAfterMs: 1500, answer: "rejected" },
  ]

  test("each fault is answered once and leaves the program whole", async () => {
    for (const row of FAULTS) {
      await test(row.fault, { todo: row.todo }, async () => {
        if (row.down) await server.stop()
        try {
          const result = await fetchAll(run.session, `${server.origin}${row.url}`, { cancelAfterMs: row.cancelAfterMs })
          assert.equal(result.ok ? "ok" : "rejected", row.answer, JSON.stringify(result).slice(0, 200))
          row.check?.(result.value)
        } finally {
          if (row.down) server = await startFaultServer()
        }
        await checkStillWhole(run.session, server.origin)
      })
    }
  })
})

// A copy of the program with a Moonlight of the test's making beside it.
function programWithMoonlight(script) {
  const dir = mkdtempSync(path.join(tmpdir(), "velmora-moonlight-"))
  const binary = path.join(dir, path.basename(APP))
  copyFileSync(APP, binary)
  chmodSync(binary, 0o755)
  if (script !== undefined) {
    mkdirSync(path.join(dir, "resources", "squashfs-win64"), { recursive: true })
    const moonlight = path.join(dir, "resources", "squashfs-win64", "moonlight.exe")
    writeFileSync(moonlight, `#!/bin/sh\n${script}\n`)
    chmodSync(moonlight, 0o755)
  }
  return { dir, binary, cleanup: () => rmSync(dir, { recursive: true, force: true }) }
}

describe("Moonlight faults", () => {
  let server
  before(async () => (server = await startFaultServer()))
  after(async () => server?.stop())

  const FAULTS = [
    { fault: "missing", script: undefined, answer: "rejected" },
    { fault: "crashing", script: "kill -SEGV $$", answer: "rejected" },
    { fault: "hanging until it is killed", script: 'echo $$ > "$0.pid"; exec sleep 50', hangs: true, answer: "rejected" },
    {
      fault: "printing 200 MB",
      script: "head -c 104857600 /dev/zero | tr '\\0' a; head -c 104857600 /dev/zero | tr '\\0' b >&2",
      answer: "ok",
      // The page is handed the first 16 MiB and a line counting the rest.
      check: ({ length, tail }) => {
        const note = `\n[${104857600 - 16 * 1024 * 1024} more bytes left out]\n`
        assert.equal(length, 16 * 1024 * 1024 + note.length)
        assert.equal(tail, "a".repeat(64 - note.length) + note)
      },
    },
    { fault: "leaving a child behind", script: "sleep 3 & echo started", answer: "ok", check: ({ length }) => assert.ok(length > 0) },
  ]

  test("each fault is answered once and leaves the program whole", async () => {
    for (const row of FAULTS) {
      await test(row.fault, async () => {
        const program = programWithMoonlight(row.script)
        const run = await startSession({ binary: program.binary })
        try {
          await setScriptTimeout(run.session, 120000)
          await install(run.session)
          assert.ok((await fetchAll(run.session, `${server.origin}/set?name=keep&value=stored`)).ok)
          await run.session.evaluate(`
            window.__moonlight = window.__test.invoke("run_moonlight", { args: ["pair", "127.0.0.1"] })
              .then((value) => ({ ok: true, length: value.length, tail: value.slice(-64) }), (value) => ({ ok: false, value: String(value).slice(0, 300) }))
          `)
          if (row.hangs) {
            const pidFile = path.join(program.dir, "resources", "squashfs-win64", "moonlight.exe.pid")
            const pid = await until("Moonlight to start", () => existsSync(pidFile) && Number(readFileSync(pidFile, "utf8")))
            // Meanwhile every other call is answered.
            const greeted = await run.session.invoke("greet", { name: "waiting" })
            assert.ok(greeted.ok)
            process.kill(pid, "SIGKILL")
          }
          const outcome = (await run.session.evaluate("return await window.__moonlight")).value
          assert.equal(outcome.ok ? "ok" : "rejected", row.answer, JSON.stringify(outcome))
          row.check?.(outcome)
          await checkStillWhole(run.session, server.origin)
        } finally {
          await run.stop()
          program.cleanup()
        }
      })
    }
  })
})

describe("stored data faults", () => {
  let server
  before(async () => (server = await startFaultServer()))
  after(async () => server?.stop())

  const FAULTS = [
    // The whole jar minus the end of its last line: the lines before it are kept.
    {
      fault: "the cookie file truncated",
      prepare: (home) => writeFileSync(jarOf(home), JAR + jarLine("cut", "x").slice(0, 20)),
      kept: [KEEP, "other=also"],
    },
    { fault: "the cookie file corrupt", prepare: (home) => writeFileSync(jarOf(home), Buffer.from([0, 0xff, 0x13, 10, 9, 9, 9, 10])), kept: [] },
    // Root reads any file whatever its mode: a folder where the file should be cannot be read by anyone.
    { fault: "the cookie file unreadable", prepare: (home) => mkdirSync(jarOf(home)), kept: [], unwritable: true },
    {
      fault: "the cookie file one bad line",
      prepare: (home) => writeFileSync(jarOf(home), JAR + ".\tTRUE\t/\tFALSE\t0\tbad\tline\n"),
      kept: [KEEP, "other=also"],
    },
  ]

  // Two starts: the second reads what the first saved, so a line that loads but saves badly shows.
  test("the program starts, answers, and keeps what it could read, over a restart", async () => {
    for (const row of FAULTS) {
      await test(row.fault, { todo: row.todo }, async () => {
        let previous
        let previousHome
        for (const start of [1, 2]) {
          const run = await startSession({
            prepareHome: (home) => {
              mkdirSync(path.join(home, ...DATA), { recursive: true })
              if (start === 1) row.prepare(home)
              else if (statSync(previous).isFile()) copyFileSync(previous, jarOf(home))
              else mkdirSync(jarOf(home))
            },
          })
          try {
            await install(run.session)
            const greeted = await run.session.invoke("greet", { name: "x" })
            assert.ok(greeted.ok, String(greeted.value))
            if (start === 1) assert.ok((await fetchAll(run.session, `${server.origin}/set?name=fresh&value=new`)).ok)
            const sent = await fetchAll(run.session, `${server.origin}/cookies`)
            assert.ok(sent.ok, String(sent.value))
            const kept = start === 1 || !row.unwritable ? [...row.kept, "fresh=new"] : row.kept
            for (const cookie of kept) assert.match(sent.value.text, new RegExp(cookie), `start ${start}: ${cookie} was lost`)
            const counted = await calls(run.session)
            assert.equal(counted.settled, counted.issued)
          } finally {
            await run.stop({ keepHome: true })
            previousHome?.cleanup()
            previousHome = run.home
            previous = jarOf(run.home.home)
          }
        }
        previousHome.cleanup()
      })
    }
  })
})

// What a save cut short by a kill leaves: the next start clears it.
test("a temporary left by a killed save is gone after the next start", async () => {
  const run = await startSession({
    prepareHome: (home) => {
      mkdirSync(path.join(home, ...DATA), { recursive: true })
      writeFileSync(jarOf(home), JAR, { mode: 0o600 })
      writeFileSync(`${jarOf(home)}.Zq81xA`, JAR.slice(0, 40), { mode: 0o600 })
      // A save still running keeps its temporary: only one from an earlier run is stale.
      const earlier = new Date(Date.now() - 10 * 60 * 1000)
      utimesSync(`${jarOf(home)}.Zq81xA`, earlier, earlier)
    },
  })
  try {
    await run.stop({ keepHome: true })
    const left = readdirSync(path.join(run.home.home, ...DATA)).filter((name) => name.startsWith(".cookies."))
    assert.deepEqual(left, [])
    assert.ok(readJar(jarOf(run.home.home)).cookies.includes(KEEP))
  } finally {
    run.home.cleanup()
  }
})

// The data folder is a file: nothing can be created in it, by root neither. Started without
// the driver, whose session would wait minutes for a window that never comes.
test("the data folder unwritable: the program still opens its window", async () => {
  const home = freshHome()
  try {
    mkdirSync(path.join(home.home, ...DATA.slice(0, -1)), { recursive: true })
    writeFileSync(path.join(home.home, ...DATA), "not a folder")
    const run = launch({ home: home.home })
    try {
      assert.ok(await run.window(), `no window: ${JSON.stringify(run.child.exitCode ?? run.child.signalCode)} ${run.stderr.slice(0, 300)}`)
      assert.equal(run.child.exitCode ?? run.child.signalCode, null, run.stderr.slice(0, 300))
    } finally {
      await run.end()
    }
  } finally {
    home.cleanup()
  }
})

describe("killed while the jar is written", () => {
  let server
  before(async () => (server = await startFaultServer()))
  after(async () => server?.stop())

  test("the jar afterwards is the old one or the new one, never damaged or gone", async (t) => {
    const ROUNDS = 30
    let leftovers = 0
    let jar = JAR
    for (let round = 1; round <= ROUNDS; round++) {
      const run = await startSession({
        prepareHome: (home) => {
          mkdirSync(path.join(home, ...DATA), { recursive: true })
          writeFileSync(jarOf(home), jar, { mode: 0o600 })
        },
      })
      const file = jarOf(run.home.home)
      try {
        await install(run.session)
        const pid = programPid(run.driverPid)
        // A burst of saves, then the kill lands somewhere in or between them.
        await run.session.execute(`
          for (let i = 0; i < 20; i++) window.__test.fetchAll(arguments[0] + "/set?name=n" + i + "&value=" + arguments[1]).catch(() => {})
        `, server.origin, String(round))
        await sleep(Math.floor(Math.random() * 40))
        process.kill(pid, "SIGKILL")
        await until("the program to end", () => !existsSync(`/proc/${pid}`) || readFileSync(`/proc/${pid}/stat`, "utf8").split(" ")[2] === "Z")
        assert.ok(existsSync(file), `round ${round}: the jar is gone`)
        const read = readJar(file)
        assert.equal(read.damaged, undefined, `round ${round}: ${read.damaged}`)
        assert.ok(read.cookies.includes(KEEP), `round ${round}: the stored cookie was lost`)
        for (const cookie of read.cookies.filter((c) => /^n\d+=/.test(c))) assert.ok(Number(cookie.split("=")[1]) <= round, cookie)
        jar = readFileSync(file, "utf8")
        leftovers += readdirSync(path.dirname(file)).filter((name) => name.startsWith(".cookies.")).length
      } finally {
        await run.stop()
      }
    }
    t.diagnostic(`${ROUNDS} kills, ${leftovers} stale temporaries left beside the jar`)
  })
})
