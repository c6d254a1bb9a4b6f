// A request to end the program (SIGTERM, SIGINT, SIGHUP) ends it with exit code 0 at whatever
// moment of its run it comes: each case holds the program at one moment, or waits for the event
// that marks it, then sends the signal.
import assert from "node:assert/strict"
import { execFileSync } from "node:child_process"
import { existsSync, mkdirSync, statSync } from "node:fs"
import path from "node:path"
import { describe, test } from "node:test"
import { APP, START_MS, endGroup, freshHome, launch, spawnGroup, until, watchWindows } from "./lib/driver.mjs"

const SIGNALS = ["SIGTERM", "SIGINT", "SIGHUP"]
// Generous: the machine may be loaded. Start-up waits take the driver's own deadline.
const DEADLINE = 60000

function ended(run) {
  return run.child.exitCode !== null || run.child.signalCode !== null
}

// The program's end, or a failure once it has had the whole deadline to end.
async function endOf(run) {
  let timer
  const late = new Promise((resolve) => (timer = setTimeout(() => resolve("still running"), DEADLINE)))
  try {
    return await Promise.race([run.exited, late])
  } finally {
    clearTimeout(timer)
  }
}

function heldAt(moment) {
  return (run) => until(`the hold at ${moment}`, () => ended(run) || run.stderr.includes(`test hook: holding at ${moment}\n`), { timeout: START_MS, interval: 10 })
}

// A signal sent the moment the program is executed lands while the system's loader still maps
// its libraries, before any code of its own can run, and ends it by the default action: no
// program can answer that one. What it can answer is the same signal waiting for it at its first
// instruction, as it does when the parent had it blocked: this starts the program through perl
// (part of every Debian system), which blocks the signals, says so, waits until one is pending
// and then executes the program with it still pending.
const EXEC_WITH_SIGNALS_PENDING = `
use POSIX;
my @caught = (SIGTERM, SIGINT, SIGHUP);
sigprocmask(SIG_BLOCK, POSIX::SigSet->new(@caught)) or die "sigprocmask: $!";
$| = 1;
print STDERR "blocked\n";
my $pending = POSIX::SigSet->new;
until (sigpending($pending) && grep { $pending->ismember($_) } @caught) { select(undef, undef, undef, 0.005) }
exec { $ARGV[0] } @ARGV or die "exec: $!";
`

// As the driver's launch, with the signals pending when the program starts; in a process group
// of its own that the driver kills should the test not end it.
function launchWithSignalsPending({ home }) {
  const env = { ...process.env, HOME: home }
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) delete env[name]
  const child = spawnGroup("perl", ["-e", EXEC_WITH_SIGNALS_PENDING, APP], { env, stdio: ["ignore", "pipe", "pipe"] })
  const run = { child, stdout: "", stderr: "" }
  child.stdout.on("data", (chunk) => (run.stdout += chunk))
  child.stderr.on("data", (chunk) => (run.stderr += chunk))
  run.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })))
  run.end = async () => {
    if (!ended(run)) {
      try {
        process.kill(-child.pid, "SIGKILL")
      } catch {}
    }
    await run.exited
    await endGroup(child.pid)
  }
  return run
}

const MOMENTS = [
  {
    name: "right after exec",
    launch: launchWithSignalsPending,
    reach: (run) => until("the signals blocked", () => ended(run) || run.stderr.startsWith("blocked\n"), { timeout: START_MS, interval: 10 }),
    noWindow: true,
    async after(run, home) {
      assert.equal(existsSync(home.logFile), false, "the log was opened")
    },
  },
  {
    name: "while the context is built",
    env: { VELMORA_TEST_HOLD: "context" },
    reach: heldAt("context"),
    // Nothing was set up: no log file, no window.
    noWindow: true,
    async after(run, home) {
      assert.equal(existsSync(home.logFile), false, "the log was opened")
    },
  },
  {
    name: "while the application is set up, before its window",
    env: { VELMORA_TEST_HOLD: "setup" },
    reach: heldAt("setup"),
    // The plugins were set up, so they had to be stopped.
    async after(run, home) {
      assert.equal(existsSync(home.logFile), true, "the log was not opened")
    },
  },
  {
    name: "with the window shown",
    env: {},
    reach: async (run) => assert.ok(await run.window(), `no window: ${run.stderr}`),
    async after() {},
  },
]

describe("a request to end the program", () => {
  for (const moment of MOMENTS) {
    for (const signal of SIGNALS) {
      test(`${signal} ${moment.name} ends the program with exit code 0`, async () => {
        const home = freshHome()
        // Over the whole run: a window goes with the program, so one looked for after it is never there.
        // One program runs at a time, so any window mapped meanwhile is its own.
        const windows = moment.noWindow ? await watchWindows() : null
        const run = (moment.launch ?? launch)({ home: home.home, env: moment.env })
        try {
          await moment.reach(run)
          if (ended(run)) assert.fail(`ended before the signal: ${JSON.stringify(await run.exited)} ${run.stderr}`)
          run.child.kill(signal)
          assert.deepEqual(await endOf(run), { code: 0, signal: null }, run.stderr)
          await moment.after(run, home)
          if (windows) assert.deepEqual(await windows.stop(), [], "a window was made")
        } finally {
          await windows?.stop()
          await run.end()
          home.cleanup()
        }
      })
    }
  }
})

// Not a signal, but the other way a start-up used to stop short of its window: a log path that
// is no regular file. A FIFO there held the open until something read it.
describe("a FIFO at the log path", () => {
  test("leaves the log on standard output, and the window opens", async () => {
    const home = freshHome()
    mkdirSync(path.dirname(home.logFile), { recursive: true })
    execFileSync("mkfifo", [home.logFile])
    const run = launch({ home: home.home })
    try {
      assert.ok(await run.window(), `no window: ${run.stderr}`)
      const line = `the log goes to standard output only: cannot open the log file ${home.logFile}: not a regular file\n`
      await until("the line on standard error", () => run.stderr.includes(line), { timeout: DEADLINE })
      assert.ok(statSync(home.logFile).isFIFO(), "the FIFO was replaced")
      run.child.kill("SIGTERM")
      assert.deepEqual(await endOf(run), { code: 0, signal: null }, run.stderr)
    } finally {
      await run.end()
      home.cleanup()
    }
  })
})
