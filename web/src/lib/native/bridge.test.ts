import { afterEach, describe, expect, test, vi } from "vitest"
import transportSource from "../../../../shell/js/bridge_transport.js?raw"
import pageSource from "../../../../shell/js/bridge_page.js?raw"
import { BridgeUnavailableError, Channel, invoke } from "./bridge"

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
  // The shell injects both scripts into the page, one in its own world and one in the page's;
  // here they share a document of their own and run against windows of their own, whose
  // channel hub is the page's. A first call tells the document's name, as native code learns it.
  async function installTransports(answer = '{"ok":true,"value":null}') {
    const location = { href: "velmora://localhost/" }
    const document = window.document.implementation.createHTMLDocument()
    const postMessage = vi.fn((_message: string) => Promise.reject(answer))
    const shell = { webkit: { messageHandlers: { velmora: { postMessage } } } } as Record<string, unknown>
    const page = {
      get __VELMORA_CHANNEL__() {
        return window.__VELMORA_CHANNEL__
      },
    } as Record<string, unknown>
    new Function("window", "location", "document", transportSource)(shell, location, document)
    new Function("window", "location", "document", pageSource)(page, location, document)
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
