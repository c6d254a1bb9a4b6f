// Hostile pages and hostile timing against the real window, each row: the attack, what must not
// happen, what the program answers. Every server here listens on loopback only.
import assert from "node:assert/strict"
import { execFileSync } from "node:child_process"
import { readFileSync } from "node:fs"
import { createServer } from "node:http"
import { after, before, describe, test } from "node:test"
import { ORIGIN, sleep, startSession, until } from "./lib/driver.mjs"
import { SERVICE_ORIGIN } from "./lib/service.mjs"

const PIECE = 256 * 1024

// Answers /stream?bytes=N with N bytes in pieces, /slow?ms=N after N ms, /small?bytes=N at once;
// counts the connections that closed before their answer ended.
function startStreams(port) {
  const state = { cut: 0, requests: 0, slowStarted: 0, slowOpen: 0 }
  const server = createServer((request, response) => {
    state.requests++
    const url = new URL(request.url, "http://x")
    const bytes = Number(url.searchParams.get("bytes") ?? 0)
    let finished = false
    response.on("finish", () => (finished = true))
    response.on("close", () => {
      if (!finished) state.cut++
    })
    if (url.pathname === "/slow") {
      state.slowStarted++
      state.slowOpen++
      const timer = setTimeout(() => response.end("late"), Number(url.searchParams.get("ms")))
      response.on("close", () => {
        clearTimeout(timer)
        state.slowOpen--
      })
      return
    }
    response.writeHead(200, { "content-type": "application/octet-stream", "content-length": String(bytes) })
    if (url.pathname === "/small") {
      response.end(Buffer.alloc(bytes, 0x62))
      return
    }
    let sent = 0
    const piece = Buffer.alloc(PIECE, 0x61)
    const next = () => {
      while (sent < bytes && !response.destroyed) {
        const size = Math.min(PIECE, bytes - sent)
        sent += size
        if (!response.write(size === PIECE ? piece : piece.subarray(0, size))) {
          response.once("drain", next)
          return
        }
      }
      if (sent >= bytes) response.end()
    }
    next()
  })
  return new Promise((resolve) =>
    server.listen(port, "127.0.0.1", () => resolve({ state, close: () => new Promise((done) => server.close(done)) })),
  )
}

// A page of another origin that defines every name the program's hooks ever had, and records
// anything that reaches it.
function startForeign() {
  const page = `<!DOCTYPE html><title>elsewhere</title><script>
    window.__got = [];
    const record = (...items) => window.__got.push(items.map((item) => (typeof item === "string" ? item.length : item)));
    window.__VELMORA_BYTES__ = { text: (...a) => record("text", ...a), base64: (...a) => record("base64", ...a), message: (...a) => record("message", ...a) };
    window.__VELMORA_CHANNEL__ = { deliver: (...a) => record("deliver", a[0]) };
    for (const type of ["velmora-deliver", "velmora-deliver-head", "velmora-deliver-data", "velmora-reply", "velmora-reply-seq", "velmora-reply-text"]) document.addEventListener(type, (event) => record(type, String(event.detail).length));
  </script><p>elsewhere</p>`
  const server = createServer((_, response) => {
    response.setHeader("content-type", "text/html")
    response.end(page)
  })
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((done) => server.close(done)) }),
    ),
  )
}

// Starts a body read in the program's page through its own channel; progress lands in
// window.__probe. `ack` false leaves every delivery unacknowledged.
const START_BODY = `
  const [url, ack] = args;
  const invoke = window.__VELMORA_INVOKE__;
  const id = 2 ** 45 + Math.floor(Math.random() * 2 ** 20);
  const previous = window.__VELMORA_CHANNEL__;
  const probe = (window.__probe = { received: 0, ended: false, done: false, error: null });
  window.__VELMORA_CHANNEL__ = {
    deliver(channel, message) {
      if (channel !== id) return previous && previous.deliver(channel, message);
      probe.received += message.length - 1;
      if (message[message.length - 1] === 1) probe.ended = true;
      return ack ? undefined : new Promise(() => {});
    },
  };
  const rid = await invoke("plugin:http|fetch", { clientConfig: { method: "GET", url, headers: [], data: null } });
  const sent = await invoke("plugin:http|fetch_send", { rid });
  invoke("plugin:http|fetch_read_body", { rid: sent.rid, streamChannel: { __channel: id } }).then(
    () => (probe.done = true),
    (error) => (probe.error = String(error)),
  );
  return sent.status;
`

async function programPid(driverPid) {
  const children = execFileSync("ps", ["-o", "pid=,comm=", "--ppid", String(driverPid)], { encoding: "utf8" })
  const line = children.split("\n").find((row) => row.includes("velmora"))
  return Number(line.trim().split(/\s+/)[0])
}

function anonymousKiB(pid) {
  return Number(/^RssAnon:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1])
}

async function backHome(session) {
  await session.load(`${ORIGIN}/`)
  await until("the program's page", async () => (await session.execute("return typeof window.__VELMORA_INVOKE__")) === "function")
}

describe("attacks on the bridge", () => {
  let run
  let streams
  let foreign
  before(async () => {
    streams = await startStreams(Number(new URL(SERVICE_ORIGIN).port))
    foreign = await startForeign()
    run = await startSession()
    await backHome(run.session)
  })
  after(async () => {
    await run?.stop()
    await streams?.close()
    await foreign?.close()
  })

  test("a body streaming when the window moves to another origin: nothing reaches that page; the transfer is abandoned", async () => {
    const { session } = run
    // Each row starts in the program's page, whatever the row before left.
    await backHome(session)
    const cutBefore = streams.state.cut
    const status = await session.evaluate(START_BODY, `${SERVICE_ORIGIN}/stream?bytes=${64 * 1024 * 1024}`, true)
    assert.deepEqual(status, { ok: true, value: 200 })
    await until("the body flowing", async () => (await session.execute("return window.__probe.received")) > 2 * PIECE)
    await session.navigate(foreign.url)
    await until("the foreign page", async () => (await session.execute("return document.title")) === "elsewhere")
    // Once the transfer is cut nothing more of it can come: what reached the page is all there is.
    await until("the server seeing the transfer cut", () => streams.state.cut > cutBefore)
    assert.deepEqual(await session.execute("return window.__got"), [])
  })

  test("answers sent but never read when the page reloads: their connections are released", async () => {
    const { session } = run
    // Each row starts in the program's page, whatever the row before left.
    await backHome(session)
    const cutBefore = streams.state.cut
    const opened = await session.evaluate(`
      const invoke = window.__VELMORA_INVOKE__;
      for (let i = 0; i < 5; i++) {
        const rid = await invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: args[0], headers: [], data: null } });
        await invoke("plugin:http|fetch_send", { rid });
      }
      return true;
    `, `${SERVICE_ORIGIN}/stream?bytes=${32 * 1024 * 1024}`)
    assert.deepEqual(opened, { ok: true, value: true })
    await session.navigate(`${ORIGIN}/login`)
    await until("five answers released", () => streams.state.cut >= cutBefore + 5)
  })

  for (const address of [`${ORIGIN}:8080/`, "velmora://LOCALHOST/", "velmora://user@localhost/"]) {
    test(`a document at ${address}: no page and no bridge`, async () => {
      const { session } = run
      // Each row starts in the program's page, whatever the row before left.
      await backHome(session)
      await session.execute("window.__earlier = true")
      await session.navigate(address).catch(() => {})
      await until("the program's document to go", async () => (await session.execute("return window.__earlier")) !== true)
      const seen = await session.execute(
        "return [document.getElementById('app') !== null, typeof window.__VELMORA_INVOKE__, typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora)]",
      )
      assert.deepEqual(seen, [false, "undefined", "undefined"])
    })
  }

  test("a 64 MiB message from a page of another origin: there is no handler to take it", async () => {
    const { session } = run
    // Each row starts in the program's page, whatever the row before left.
    await backHome(session)
    await session.navigate(foreign.url)
    await until("the foreign page", async () => (await session.execute("return document.title")) === "elsewhere")
    const tried = await session.evaluate(`
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
      if (!handler) return "no handler";
      return String(await handler.postMessage("x".repeat(64 * 1024 * 1024)).catch((error) => error));
    `)
    assert.deepEqual(tried, { ok: true, value: "no handler" })
    await backHome(session)
    assert.equal((await session.invoke("greet", { name: "after" })).ok, true)
  })

  test("deferred answers outstanding across waits, reloads and navigations: every round, the program answers", async () => {
    const { session } = run
    await backHome(session)
    for (let round = 0; round < 16; round++) {
      // Some answers come within the round, some after the page that asked has gone.
      await session.evaluate(`
        const invoke = window.__VELMORA_INVOKE__;
        for (let i = 0; i < 6; i++) {
          invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: args[0] + (50 + 400 * i), headers: [], data: null } })
            .then((rid) => invoke("plugin:http|fetch_send", { rid }))
            .catch(() => {});
          invoke("greet", { name: "r" + i });
        }
        await new Promise((resolve) => setTimeout(resolve, args[1]));
        return true;
      `, `${SERVICE_ORIGIN}/slow?ms=`, (round % 4) * 150)
      if (round % 3 === 0) await session.navigate(foreign.url)
      else if (round % 3 === 1) await session.execute("location.reload()")
      else await session.navigate(`${ORIGIN}/login`)
      await sleep(100 + (round % 5) * 200)
      await backHome(session)
    }
    // The last answers arrive after a long wait.
    await until("every slow answer sent or cut", () => streams.state.slowOpen === 0, { timeout: 60000 })
    assert.deepEqual(await session.invoke("greet", { name: "still" }), { ok: true, value: "Hello, still! You've been greeted from C++!" })
  })

  test("answers deferred past the life of the script context their messages came in: they arrive, and the program lives on", async () => {
    const { session } = run
    await backHome(session)
    // Each answer waits while nothing else crosses the bridge, so WebKit lets the context the
    // message came in go; a call in between makes it start another.
    const started = streams.state.slowStarted
    await session.execute(`
      const invoke = window.__VELMORA_INVOKE__;
      window.__late = [];
      for (const ms of [13000, 16000]) {
        invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: arguments[0] + ms, headers: [], data: null } })
          .then((rid) => invoke("plugin:http|fetch_send", { rid }))
          .then((sent) => window.__late.push(sent.status), (error) => window.__late.push(String(error)));
      }
    `, `${SERVICE_ORIGIN}/slow?ms=`)
    await until("both requests at the server", () => streams.state.slowStarted >= started + 2)
    await sleep(11000)
    assert.equal((await session.invoke("greet", { name: "between" })).ok, true)
    await until("both late answers", async () => (await session.execute("return window.__late.length")) === 2, { timeout: 60000 })
    assert.deepEqual(await session.execute("return window.__late"), [200, 200])
    for (let i = 0; i < 3; i++) assert.equal((await session.invoke("greet", { name: "after" })).ok, true)
  })
})

// A program of its own: what earlier rows left in its heap would hide what this one keeps.
describe("memory of the bridge", () => {
  let run
  let streams
  before(async () => {
    streams = await startStreams(Number(new URL(SERVICE_ORIGIN).port))
    run = await startSession()
    await backHome(run.session)
  })
  after(async () => {
    await run?.stop()
    await streams?.close()
  })

  test("64 MiB streamed through the window: the program's memory comes back to where it was", async () => {
    const { session } = run
    const pid = await programPid(run.driverPid)
    const stream = async (bytes) => {
      assert.deepEqual(await session.evaluate(START_BODY, `${SERVICE_ORIGIN}/stream?bytes=${bytes}`, true), { ok: true, value: 200 })
      await until("the whole body", async () => (await session.execute("return window.__probe.done")) === true, { timeout: 60000 })
      assert.equal(await session.execute("return window.__probe.received"), bytes)
    }
    await stream(8 * 1024 * 1024)
    const start = anonymousKiB(pid)
    await stream(64 * 1024 * 1024)
    const grown = anonymousKiB(pid) - start
    assert.ok(grown < 16 * 1024, `the program kept ${grown} KiB after the body`)
  })
})
