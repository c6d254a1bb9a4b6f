import { afterEach, describe, expect, test, vi } from "vitest"
import transportSource from "../../../../shell/js/bridge_transport.js?raw"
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

describe("the shell's transport for byte messages", () => {
  // The shell injects it into the page; here it runs against a window of its own, whose
  // channel hub is the page's.
  function installTransport() {
    const target = {
      webkit: { messageHandlers: { velmora: { postMessage: vi.fn() } } },
      get __VELMORA_CHANNEL__() {
        return window.__VELMORA_CHANNEL__
      },
    } as Record<string, unknown>
    new Function("window", transportSource)(target)
    return target.__VELMORA_BYTES__ as { text(id: number, text: string, last: number): void; base64(id: number, data: string): void }
  }

  // The window host sends printable ASCII as text with the last byte apart, anything else as base64.
  test.each([
    ["text", (bytes: ReturnType<typeof installTransport>, id: number) => bytes.text(id, '{"a":1}', 0), [123, 34, 97, 34, 58, 49, 125, 0]],
    ["text ending the body", (bytes: ReturnType<typeof installTransport>, id: number) => bytes.text(id, "", 1), [1]],
    ["base64", (bytes: ReturnType<typeof installTransport>, id: number) => bytes.base64(id, "AP+AAQ=="), [0, 255, 128, 1]],
  ])("%s reaches the channel as one Uint8Array", (_kind, send, expected) => {
    const bytes = installTransport()
    const received: Uint8Array[] = []
    const channel = new Channel<Uint8Array>((m) => received.push(m))
    send(bytes, channel.id)
    expect(received).toHaveLength(1)
    expect(received[0]).toBeInstanceOf(Uint8Array)
    expect(Array.from(received[0])).toEqual(expected)
  })
})
