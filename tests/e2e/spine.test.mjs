import assert from "node:assert/strict"
import { createServer } from "node:http"
import { after, before, describe, test } from "node:test"
import { ORIGIN, TITLE, freshHome, launch, startSession, until, watchWindows, x11 } from "./lib/driver.mjs"

describe("the window and its page", () => {
  let run
  before(async () => {
    run = await startSession()
  })
  after(async () => {
    await run?.stop()
  })

  test("window title, size and flags", async () => {
    const { session } = run
    assert.equal(await session.execute("return document.title"), "kuv")
    const rect = await session.windowRect()
    assert.equal(rect.width, 1200)
    assert.equal(rect.height, 800)
    const hints = JSON.parse((await x11("hints", TITLE, "--pid", String(run.programPid))).out)
    // Equal minimum and maximum sizes: the window cannot be resized, nor maximised.
    assert.deepEqual(hints.min, [1200, 800])
    assert.deepEqual(hints.max, [1200, 800])
    // And the window manager is told it is not maximisable, which holds apart from the size rules.
    assert.equal(hints.maximize, false)
  })

  test("the page is served from the program's own origin, mounts and routes a signed-out player to /login", async () => {
    const { session } = run
    await until("the move to /login", async () => (await session.url()) === `${ORIGIN}/login`)
    const state = await session.execute(
      "return { origin: location.origin, secure: window.isSecureContext, mounted: document.getElementById('app').childElementCount > 0 }",
    )
    assert.deepEqual(state, { origin: ORIGIN, secure: true, mounted: true })
  })

  test("local storage and history navigation work on the origin", async () => {
    const { session } = run
    const result = await session.evaluate(`
      localStorage.setItem("velmora-probe", "kept");
      history.pushState({}, "", "/dashboard/");
      return { stored: localStorage.getItem("velmora-probe"), path: location.pathname };
    `)
    assert.deepEqual(result, { ok: true, value: { stored: "kept", path: "/dashboard/" } })
  })

  test("a reload on any deep route loads the page again", async () => {
    const { session } = run
    for (const route of ["/dashboard/", "/using", "/paymentReturn/ORD-1?status=PAID", "/orders/ORD-2#top", "/xyz/abc"]) {
      await session.load(`${ORIGIN}${route}`)
      await until(`page at ${route}`, async () =>
        (await session.execute("return document.readyState === 'complete' && document.getElementById('app') !== null")),
      )
      assert.equal(await session.execute("return document.title"), "kuv", route)
      assert.equal(await session.execute("return localStorage.getItem('velmora-probe')"), "kept", route)
    }
    const types = await session.evaluate(`
      const page = await fetch("/dashboard/");
      const script = document.querySelector("script[type=module]").getAttribute("src");
      const js = await fetch(script + "?v=1");
      return [page.status, page.headers.get("content-type"), js.headers.get("content-type"), page.headers.get("access-control-allow-origin")];
    `)
    assert.deepEqual(types, { ok: true, value: [200, "text/html", "text/javascript", ORIGIN] })
  })

  test("greet answers, argument errors are texts", async () => {
    const { session } = run
    const cases = [
      [{ name: "Ana" }, { ok: true, value: "Hello, Ana! You've been greeted from C++!" }],
      [{ name: "" }, { ok: true, value: "Hello, ! You've been greeted from C++!" }],
      [{ name: 'say "hi"' }, { ok: true, value: 'Hello, say "hi"! You\'ve been greeted from C++!' }],
      // Long enough that the call and its answer each cross the script worlds on their own.
      [{ name: 'é"\\😀'.repeat(2000) }, { ok: true, value: `Hello, ${'é"\\😀'.repeat(2000)}! You've been greeted from C++!` }],
      [{}, { ok: false, value: "invalid args `name` for command `greet`: command greet missing required key name" }],
      [{ name: 5 }, { ok: false, value: "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string" }],
    ]
    for (const [args, expected] of cases) {
      assert.deepEqual(await session.invoke("greet", args), expected, JSON.stringify(args))
    }
    assert.deepEqual(await session.invoke("no_such_command", {}), { ok: false, value: "Command no_such_command not found" })
  })

  test("platform commands pass only by the window's grants", async () => {
    const { session } = run
    assert.deepEqual(await session.invoke("plugin:log|log", { level: 3, message: "granted" }), { ok: true, value: null })
    assert.deepEqual(await session.invoke("plugin:window|close", {}), {
      ok: false,
      value: 'plugin:window|close not allowed on window "main"',
    })
    const unknownPlugin = await session.invoke("plugin:nothing|here", {})
    assert.equal(unknownPlugin.ok, false)
  })

  test("malformed bridge messages are answered, never fatal", async () => {
    const { session } = run
    // The page world reaches native code only through the call events; the handler itself
    // lives in the shell's own script world.
    const answers = await session.evaluate(`
      const raw = (message) => new Promise((resolve) => {
        const seq = "raw" + Math.random();
        const listener = (event) => {
          if (!event.detail.startsWith(seq + " ")) return;
          document.removeEventListener("velmora-reply", listener);
          resolve(JSON.parse(event.detail.slice(seq.length + 1)));
        };
        document.addEventListener("velmora-reply", listener);
        document.dispatchEvent(new CustomEvent("velmora-call", { detail: seq + " " + message }));
      });
      return {
        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora),
        answers: [await raw("not json"), await raw(JSON.stringify({ args: {} })), await raw("x".repeat(17 * 1024 * 1024))],
      };
    `)
    assert.equal(answers.ok, true)
    assert.equal(answers.value.handler, "undefined")
    for (const answer of answers.value.answers) assert.equal(answer.ok, false)
    assert.deepEqual(await session.invoke("greet", { name: "still here" }), {
      ok: true,
      value: "Hello, still here! You've been greeted from C++!",
    })
  })

  test("console lines reach the log through plugin:log|log at Info and above", async () => {
    const { session, home } = run
    await session.invoke("plugin:log|log", { level: 5, message: "e2e-error-line" })
    await session.invoke("plugin:log|log", { level: 2, message: "e2e-debug-line" })
    const refused = await session.invoke("plugin:log|log", { level: 9, message: "x" })
    assert.equal(refused.ok, false)
    await until("the log line", () => home.readLog().includes("e2e-error-line"))
    const log = home.readLog()
    assert.match(log, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[webview\]\[ERROR\] e2e-error-line$/m)
    assert.ok(!log.includes("e2e-debug-line"))
  })

  test("a page of another origin finds no bridge to call", async () => {
    const { session } = run
    const server = createServer((_, response) => {
      response.setHeader("content-type", "text/html")
      response.end("<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>")
    })
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve))
    try {
      await session.navigate(`http://127.0.0.1:${server.address().port}/`)
      await until("the foreign page", async () => (await session.execute("return document.title")) === "elsewhere")
      // Nothing to post to: neither the transport nor the native handler exists there.
      assert.deepEqual(
        await session.execute(
          "return [typeof window.__VELMORA_INVOKE__, typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora)]",
        ),
        ["undefined", "undefined"],
      )
      // Nor can a script in the program's own page post past the transport, which adds the token.
      await session.navigate(`${ORIGIN}/todos`)
      await until("the program's page", async () => (await session.execute("return typeof window.__VELMORA_INVOKE__")) === "function")
      assert.equal(
        await session.execute("return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora)"),
        "undefined",
      )
    } finally {
      server.close()
      await session.navigate(`${ORIGIN}/`)
    }
  })
})

// Each test finds its own program's window by the program's process id, and ends the program
// (and waits for it to be gone) whatever failed, so the next test sees no window of this one.
// A program that never ends fails its test after minutes, far past a slow start.
describe("the process", () => {
  const hang = { timeout: 5 * 60 * 1000 }

  test("closing the window ends the process with exit code 0", hang, async () => {
    const home = freshHome()
    const run = launch({ home: home.home })
    try {
      assert.ok(await run.window(), run.stderr)
      assert.equal((await x11("close", TITLE, "--pid", String(run.pid))).code, 0)
      assert.deepEqual(await run.exited, { code: 0, signal: null })
    } finally {
      await run.end()
      home.cleanup()
    }
  })

  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    test(`${signal} ends the process as closing the window does, with exit code 0`, hang, async () => {
      const home = freshHome()
      const run = launch({ home: home.home })
      try {
        // Once its window is up: the program has started.
        assert.ok(await run.window(), run.stderr)
        run.child.kill(signal)
        assert.deepEqual(await run.exited, { code: 0, signal: null })
      } finally {
        await run.end()
        home.cleanup()
      }
    })
  }

  test("a failure while the context is built exits 101 before any window shows", hang, async () => {
    const home = freshHome()
    const windows = await watchWindows()
    const run = launch({ home: home.home, env: { VELMORA_TEST_FAIL_CONTEXT: "1" } })
    try {
      const { code } = await run.exited
      assert.equal(code, 101)
      assert.match(run.stderr, /fatal error on the thread "app-ctx-builder" at \S+\.cpp:\d+:\d+:\n/)
      assert.match(run.stderr, /the generated application context failed during its creation/)
      // One program runs at a time: any window mapped meanwhile is its own, read or not.
      assert.deepEqual(await windows.stop(), [], "the program showed a window")
    } finally {
      await windows.stop()
      await run.end()
      home.cleanup()
    }
  })
})
