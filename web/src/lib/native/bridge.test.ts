import { afterEach, describe, expect, test, vi } from "vitest"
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
