import { afterEach, describe, expect, test, vi } from "vitest"
import transportSource from "../../../../shell/js/bridge_transport.js?raw"
import pageSource from "../../../../shell/js/bridge_page.js?raw"
import { BridgeUnavailableError, Channel, invoke } from "./bridge"
import { nativeFetch } from "../service/native-fetch"

// The shell injects both scripts into the page, one in its own world and one in the page's;
// here they share a document of their own and run against windows of their own, whose channel
// hub is the page's. Gives the page world's window.
function loadTransports(postMessage: (message: string) => Promise<unknown>) {
  const location = { href: "velmora://localhost/" }
  const document = window.document.implementation.createHTMLDocument()
  const shell = { webkit: { messageHandlers: { velmora: { postMessage } } } } as Record<string, unknown>
  const page = {
    get __VELMORA_CHANNEL__() {
      return window.__VELMORA_CHANNEL__
    },
  } as Record<string, unknown>
  new Function("window", "location", "document", transportSource)(shell, location, document)
  new Function("window", "location", "document", pageSource)(page, location, document)
  return { shell, page }
}

afterEach(() => {
  delete window.__VELMORA_INVOKE__
  delete window.__VELMORA_CHANNEL__
})

describe("invoke", () => {
  test("passes the command and its arguments to the transport and resolves with its answer", async () => {
    const transport = vi.fn(async () => "Hello")
    window.__VELMORA_INVOKE__ = transport
    await expect(invoke("greet", { name: "Ana" })).resolves.toBe("Hello")
    expect(transport).toHaveBeenCalledWith("greet", { name: "Ana" })
  })

  test("rejects with the native side's value unchanged", async () => {
    window.__VELMORA_INVOKE__ = () => Promise.reject("Command nope not found")
    await expect(invoke("nope")).rejects.toBe("Command nope not found")
  })

  test("rejects clearly outside the program's window", async () => {
    await expect(invoke("greet", {})).rejects.toBeInstanceOf(BridgeUnavailableError)
  })
})

describe("Channel", () => {
  test("delivers parsed messages in order to its own handler only", () => {
    const first: unknown[] = []
    const second: unknown[] = []
    const a = new Channel((m) => first.push(m))
    const b = new Channel((m) => second.push(m))
    expect(a.id).not.toBe(b.id)
    window.__VELMORA_CHANNEL__!.deliver(a.id, '{"n":1}')
    window.__VELMORA_CHANNEL__!.deliver(a.id, "not json")
    window.__VELMORA_CHANNEL__!.deliver(a.id, "[2]")
    window.__VELMORA_CHANNEL__!.deliver(999, "3")
    expect(first).toEqual([{ n: 1 }, [2]])
    expect(second).toEqual([])
    a.close()
    window.__VELMORA_CHANNEL__!.deliver(a.id, "4")
    expect(first).toHaveLength(2)
    expect(JSON.stringify({ channel: b })).toBe(`{"channel":{"__channel":${b.id}}}`)
  })

  // Tests load the page's modules anew; the page script knows one hub, whichever copy made it.
  test("a copy of this module loaded anew delivers through the hub already there", async () => {
    const first: unknown[] = []
    const a = new Channel((m) => first.push(m))
    vi.resetModules()
    const again = await import("./bridge")
    const second: unknown[] = []
    const b = new again.Channel((m) => second.push(m))
    window.__VELMORA_CHANNEL__!.deliver(a.id, "1")
    window.__VELMORA_CHANNEL__!.deliver(b.id, "2")
    b.close()
    window.__VELMORA_CHANNEL__!.deliver(b.id, "3")
    expect([first, second]).toEqual([[1], [2]])
  })

  test("hands byte messages over unparsed, in order", () => {
    const received: unknown[] = []
    const channel = new Channel<Uint8Array>((m) => received.push(m))
    const piece = new Uint8Array([123, 34, 0])
    const end = new Uint8Array([1])
    window.__VELMORA_CHANNEL__!.deliver(channel.id, piece)
    window.__VELMORA_CHANNEL__!.deliver(channel.id, end)
    expect(received).toEqual([piece, end])
    expect(received[0]).toBe(piece)
  })
})

describe("the shell's transports for calls and byte messages", () => {
  type Hooks = {
    text(doc: string, id: number, text: string, last: number): Promise<unknown> | undefined
    base64(doc: string, id: number, data: string): Promise<unknown> | undefined
    batch(doc: string, list: unknown[][]): Promise<unknown> | undefined
  }
  // A first call tells the document's name, as native code learns it.
  async function installTransports(answer = '{"ok":true,"value":null}') {
    const postMessage = vi.fn((_message: string) => Promise.reject(answer))
    const { shell, page } = loadTransports(postMessage)
    const call = page.__VELMORA_INVOKE__ as (cmd: string, args: unknown) => Promise<unknown>
    const answered = await call("greet", { name: "Ana" }).then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    )
    const sent = postMessage.mock.calls[0][0]
    const token = "__VELMORA_BRIDGE_TOKEN__"
    return { hooks: shell.__VELMORA_BYTES__ as Hooks, doc: sent.slice(token.length, token.length + 16), sent, answered }
  }

  test.each([
    ['{"ok":true,"value":"Hello"}', { value: "Hello" }],
    ['{"ok":false,"value":"Command nope not found"}', { error: "Command nope not found" }],
    ["the handler is gone", { error: "the handler is gone" }],
    ['{"ok":true,"value":', { error: expect.any(String) }],
  ])("a reply %j settles the call as %j", async (reply, expected) => {
    const { sent, answered } = await installTransports(reply)
    expect(sent.endsWith('{"cmd":"greet","args":{"name":"Ana"}}')).toBe(true)
    expect(answered).toEqual(expected)
  })

  // The window host sends printable ASCII as text with the last byte apart, anything else as
  // base64, and whatever gathered before the main loop ran as one batch.
  test.each([
    ["text", (h: Hooks, doc: string, id: number) => h.text(doc, id, '{"a":1}', 0), [[123, 34, 97, 34, 58, 49, 125, 0]]],
    ["text ending the body", (h: Hooks, doc: string, id: number) => h.text(doc, id, "", 1), [[1]]],
    ["base64", (h: Hooks, doc: string, id: number) => h.base64(doc, id, "AP+AAQ=="), [[0, 255, 128, 1]]],
    [
      "a batch of a piece, a binary piece and the end",
      (h: Hooks, doc: string, id: number) => h.batch(doc, [["t", id, "ab", 0], ["b", id, "AP8A"], ["t", id, "", 1]]),
      [[97, 98, 0], [0, 255, 0], [1]],
    ],
    // Longer than what crosses joined to its head.
    ["a long text", (h: Hooks, doc: string, id: number) => h.text(doc, id, "x".repeat(5000), 0), [[...Array(5000).fill(120), 0]]],
    [
      "a batch of long base64 between short texts",
      (h: Hooks, doc: string, id: number) => h.batch(doc, [["t", id, "a", 0], ["b", id, btoa("\xff".repeat(3000) + "\0")], ["t", id, "", 1]]),
      [[97, 0], [...Array(3000).fill(255), 0], [1]],
    ],
  ])("%s reaches the channel as Uint8Arrays, in order, and settles once taken", async (_kind, send, expected) => {
    const { hooks, doc } = await installTransports()
    const received: Uint8Array[] = []
    const held: (() => void)[] = []
    const channel = new Channel<Uint8Array>((m) => {
      received.push(m)
      return new Promise<void>((resolve) => held.push(resolve))
    })
    let settled = false
    void Promise.resolve(send(hooks, doc, channel.id)).then(() => (settled = true))
    expect(received.map((m) => Array.from(m))).toEqual(expected)
    expect(received.every((m) => m instanceof Uint8Array)).toBe(true)
    await new Promise((r) => setTimeout(r, 0))
    expect(settled).toBe(false)
    held.slice(1).forEach((resolve) => resolve())
    await new Promise((r) => setTimeout(r, 0))
    expect(settled).toBe(false)
    held[0]()
    await vi.waitFor(() => expect(settled).toBe(true))
  })

  test("deliveries named for another document reach no channel", async () => {
    const { hooks } = await installTransports()
    const received: Uint8Array[] = []
    const channel = new Channel<Uint8Array>((m) => received.push(m))
    expect(hooks.batch("0123456789abcdef", [["t", channel.id, "ab", 0]])).toBeUndefined()
    expect(hooks.text("0123456789abcdef", channel.id, "ab", 0)).toBeUndefined()
    expect(received).toEqual([])
  })
})

describe("answers given ahead", () => {
  const token = "__VELMORA_BRIDGE_TOKEN__"
  const head = { status: 200, statusText: "OK", url: "https://service.test/rpc", headers: [["content-type", "application/json"]], rid: 6 }
  const ahead = (messages: unknown[]) => ({
    cmd: "plugin:http|fetch_read_body",
    rid: 6,
    channel: "streamChannel",
    messages,
    value: null,
    withdraw: { cmd: "plugin:http|fetch_cancel", rids: [5, 6] },
  })
  // The page's transport against a native side that answers the send with its body ahead;
  // `crossed` lists the commands that reached native code.
  // With `withFetch`, the fetch's answer carries the send's answer ahead, and that the read's.
  function install(messages: unknown[], { withFetch = false } = {}) {
    const crossed: string[] = []
    const sendAhead = { cmd: "plugin:http|fetch_send", rid: 5, messages: [], value: head, withdraw: { cmd: "plugin:http|fetch_cancel", rids: [5, 6] }, ahead: ahead(messages) }
    const postMessage = (message: string) => {
      const { cmd } = JSON.parse(message.slice(token.length + 16)) as { cmd: string }
      crossed.push(cmd)
      if (cmd === "plugin:http|fetch") return Promise.reject(withFetch ? JSON.stringify({ ok: true, value: 5, ahead: sendAhead }) : '{"ok":true,"value":5}')
      if (cmd === "plugin:http|fetch_send" && !withFetch) return Promise.reject(JSON.stringify({ ok: true, value: head, ahead: ahead(messages) }))
      if (cmd === "plugin:http|fetch_send") return Promise.reject('{"ok":false,"value":"no request with the handle 5"}')
      return Promise.reject('{"ok":false,"value":"no response with the handle 6"}')
    }
    const { page } = loadTransports(postMessage)
    window.__VELMORA_INVOKE__ = page.__VELMORA_INVOKE__ as typeof window.__VELMORA_INVOKE__
    return crossed
  }

  test.each([
    ["UTF-8 text", [["u", '{"price":"12 €"}', 0], ["u", "", 1]], Array.from(new TextEncoder().encode('{"price":"12 €"}'))],
    ["bytes as base64", [["b", "AP+AAQ==", 0], ["u", "", 1]], [0, 255, 128, 1]],
    ["an empty body", [["u", "", 1]], []],
  ])("%s answers the page's read of the body without crossing", async (_kind, messages, expected) => {
    const crossed = install(messages)
    const response = await nativeFetch("https://service.test/rpc")
    expect(response.status).toBe(200)
    expect(response.url).toBe(head.url)
    expect(Array.from(new Uint8Array(await response.arrayBuffer()))).toEqual(expected)
    expect(crossed).toEqual(["plugin:http|fetch", "plugin:http|fetch_send"])
    // Taken once: a second read is native code's to refuse.
    await expect(invoke("plugin:http|fetch_read_body", { rid: 6, streamChannel: new Channel<Uint8Array>() })).rejects.toBe("no response with the handle 6")
    expect(crossed).toHaveLength(3)
  })

  test.each([
    ["a cancel by the request's handle", () => invoke("plugin:http|fetch_cancel", { rid: 5 })],
    ["a cancel by the response's handle", () => invoke("plugin:http|fetch_cancel", { rid: 6 })],
  ])("%s withdraws it", async (_name, cancel) => {
    const crossed = install([["u", "x", 0], ["u", "", 1]])
    await invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: "https://service.test/", headers: [], data: null } })
    await invoke("plugin:http|fetch_send", { rid: 5 })
    await cancel().catch(() => {})
    const received: Uint8Array[] = []
    await expect(invoke("plugin:http|fetch_read_body", { rid: 6, streamChannel: new Channel<Uint8Array>((m) => received.push(m)) })).rejects.toBe(
      "no response with the handle 6",
    )
    expect(received).toEqual([])
    expect(crossed.at(-1)).toBe("plugin:http|fetch_read_body")
  })

  test("a cancel sent before the send's answer is here withdraws it too", async () => {
    const crossed = install([["u", "x", 0], ["u", "", 1]])
    const sending = invoke("plugin:http|fetch_send", { rid: 5 })
    const cancelling = invoke("plugin:http|fetch_cancel", { rid: 5 }).catch(() => {})
    await Promise.all([sending, cancelling])
    await expect(invoke("plugin:http|fetch_read_body", { rid: 6, streamChannel: new Channel<Uint8Array>() })).rejects.toBe("no response with the handle 6")
    expect(crossed).toEqual(["plugin:http|fetch_send", "plugin:http|fetch_cancel", "plugin:http|fetch_read_body"])
  })

  test("a fetch that brings its send's answer answers the send and the read without crossing", async () => {
    const crossed = install([["u", '{"a":1}', 0], ["u", "", 1]], { withFetch: true })
    const response = await nativeFetch("https://service.test/rpc", { credentials: "include" })
    expect([response.status, response.url, response.headers.get("content-type")]).toEqual([200, head.url, "application/json"])
    expect(await response.json()).toEqual({ a: 1 })
    expect(crossed).toEqual(["plugin:http|fetch"])
    await expect(invoke("plugin:http|fetch_send", { rid: 5 })).rejects.toBe("no request with the handle 5")
  })

  test.each([
    ["before the send", ["plugin:http|fetch_cancel", "plugin:http|fetch_send", "plugin:http|fetch_read_body"], 5],
    ["after the send, by the response's handle", ["plugin:http|fetch_cancel", "plugin:http|fetch_read_body"], 6],
  ])("a cancel %s withdraws what the fetch brought", async (_when, expected, rid) => {
    const crossed = install([["u", "x", 0], ["u", "", 1]], { withFetch: true })
    await invoke("plugin:http|fetch", { clientConfig: { method: "GET", url: "https://service.test/", headers: [], data: null } })
    if (rid === 6) await invoke("plugin:http|fetch_send", { rid: 5 })
    await invoke("plugin:http|fetch_cancel", { rid }).catch(() => {})
    if (rid === 5) await expect(invoke("plugin:http|fetch_send", { rid: 5 })).rejects.toBe("no request with the handle 5")
    const received: Uint8Array[] = []
    await expect(invoke("plugin:http|fetch_read_body", { rid: 6, streamChannel: new Channel<Uint8Array>((m) => received.push(m)) })).rejects.toBe(
      "no response with the handle 6",
    )
    expect(received).toEqual([])
    expect(crossed.slice(1)).toEqual(expected)
  })

  test("a read that names no channel goes to native code, which refuses it", async () => {
    const crossed = install([["u", "x", 0], ["u", "", 1]])
    await invoke("plugin:http|fetch_send", { rid: 5 })
    await expect(invoke("plugin:http|fetch_read_body", { rid: 6, streamChannel: 7 } as never)).rejects.toBeDefined()
    expect(crossed).toEqual(["plugin:http|fetch_send", "plugin:http|fetch_read_body"])
  })
})
