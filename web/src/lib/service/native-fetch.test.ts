import { afterEach, describe, expect, test, vi } from "vitest"
import type { Channel } from "@/lib/native/bridge"
import { nativeFetch } from "./native-fetch"
import { installFakeBridge, type FakeAnswer, type FakeBridge } from "./testing"

const URL_ = "http://127.0.0.1:8787/rpc/x"

let bridge: FakeBridge | undefined
afterEach(() => bridge?.uninstall())

function serve(answer: FakeAnswer) {
  bridge = installFakeBridge(() => answer)
  return bridge
}

const commandNames = () => bridge!.commands.map((c) => c.command)

describe("nativeFetch request", () => {
  test.each([
    ["a text body", () => nativeFetch(URL_, { method: "POST", body: "hé" }), [["content-type", "text/plain;charset=UTF-8"]], "hé"],
    [
      "the caller's content-type over the inferred one",
      () => nativeFetch(URL_, { method: "POST", body: "{}", headers: { "Content-Type": "application/json", "X-A": "1" } }),
      [["content-type", "application/json"], ["x-a", "1"]],
      "{}",
    ],
    ["a request object's own headers", () => nativeFetch(new Request(URL_, { headers: { "x-b": "2" } })), [["x-b", "2"]], null],
    ["no body", () => nativeFetch(URL_), [], null],
  ] as const)("sends %s", async (_, call, headers, body) => {
    serve({ status: 200 })
    await call()
    const [request] = bridge!.requests
    expect(request.url).toBe(URL_)
    expect([...request.headers].sort()).toEqual([...headers].sort())
    expect(request.body).toBe(body)
  })
})

describe("nativeFetch response", () => {
  test("carries the final status, text, address and headers", async () => {
    serve({ status: 201, statusText: "Created", url: "http://127.0.0.1:8787/final", headers: [["x-id", "7"]], body: "ok" })
    const response = await nativeFetch(URL_)
    expect([response.status, response.statusText, response.url, response.headers.get("x-id")]).toEqual([201, "Created", "http://127.0.0.1:8787/final", "7"])
    expect(await response.text()).toBe("ok")
  })

  test.each([101, 103, 204, 205, 304])("status %i has no body and reads none", async (status) => {
    serve({ status, body: "never" })
    const response = await nativeFetch(URL_)
    expect(response.status).toBe(status)
    expect(response.body).toBeNull()
    expect(commandNames()).not.toContain("plugin:http|fetch_read_body")
  })

  test.each([
    ["pieces until the end flag", [[104, 105, 0], [33, 0], [1]], "hi!"],
    ["a final message carrying extra bytes", [[104, 0], [105, 33, 1]], "h"],
    ["nothing after the end", [[104, 0], [1], [120, 0]], "h"],
    ["an empty body", [[1]], ""],
  ])("the body of %s", async (_, messages, text) => {
    serve({ status: 200, body: messages })
    const response = await nativeFetch(URL_)
    expect(await response.text()).toBe(text)
  })

  test.each([
    ["bytes that are no UTF-8, zeros among them", [[255, 0, 128, 0], [254, 0], [1]], "arrayBuffer", [255, 0, 128, 254]],
    ["an empty body", [[1]], "arrayBuffer", []],
    ["bytes in pieces", [[0, 200, 0], [7, 0], [1]], "bytes", [0, 200, 7]],
    ["a character split across pieces", [[104, 0xc3, 0], [0xa9, 0], [1]], "text", "hé"],
    ["bytes that are no UTF-8", [[104, 0xff, 0], [1]], "text", "h\uFFFD"],
    ["a leading byte order mark", [[0xef, 0xbb, 0], [0xbf, 104, 0], [1]], "text", "h"],
    ["JSON in pieces", [[123, 34, 97, 0], [34, 58, 49, 125, 0], [1]], "json", { a: 1 }],
  ] as const)("a whole read of %s", async (_, messages, read, expected) => {
    serve({ status: 200, body: messages as unknown as number[][] })
    const response = await nativeFetch(URL_)
    const value: unknown = await response[read]()
    expect(value instanceof ArrayBuffer || value instanceof Uint8Array ? [...new Uint8Array(value)] : value).toEqual(expected)
    expect(response.bodyUsed).toBe(true)
    await expect(response.text()).rejects.toThrow(TypeError)
  })

  // A declared length is only a hint: bodies longer (a decoded one), shorter or of no valid length read whole.
  test.each([
    ["its declared length", "5"],
    ["a longer declared length", "9"],
    ["a shorter declared length", "2"],
    ["a length ending in the first piece", "3"],
    ["no valid declared length", "5, 5"],
  ])("a body of %s reads as exactly its bytes", async (_, declared) => {
    serve({ status: 200, headers: [["content-length", declared]], body: [[1, 2, 3, 0], [4, 5, 0], [1]] })
    const response = await nativeFetch(URL_)
    const body = await response.arrayBuffer()
    expect([...new Uint8Array(body)]).toEqual([1, 2, 3, 4, 5])
  })

  // The engine's own whole reads would pass the reads above too, only slower: the replacements must be in place.
  test("whole reads are the response's own, and a clone still reads the body", async () => {
    serve({ status: 200, body: [[104, 0], [105, 0], [1]] })
    const response = await nativeFetch(URL_)
    const names = ["arrayBuffer", "text", "json", ...("bytes" in Response.prototype ? ["bytes"] : [])]
    expect(names.filter((name) => !Object.hasOwn(response, name))).toEqual([])
    const copy = response.clone()
    expect([await copy.text(), await response.text()]).toEqual(["hi", "hi"])
  })

  test("a failed body read fails the body with the native reason", async () => {
    serve({ status: 200, body: [[104, 0]], readFailure: "connection reset" })
    const response = await nativeFetch(URL_)
    await expect(response.text()).rejects.toBe("connection reset")
  })
})

describe("nativeFetch cancellation", () => {
  test("an already fired signal sends nothing", async () => {
    serve({ status: 200 })
    await expect(nativeFetch(URL_, { signal: AbortSignal.abort() })).rejects.toThrow("Request cancelled")
    expect(bridge!.commands).toEqual([])
  })

  test("a signal fired while the request is being created cancels it natively", async () => {
    serve({ status: 200 })
    const controller = new AbortController()
    const transport = window.__VELMORA_INVOKE__!
    window.__VELMORA_INVOKE__ = async (command, args) => {
      const answer = await transport(command, args)
      if (command === "plugin:http|fetch") controller.abort()
      return answer
    }
    await expect(nativeFetch(URL_, { signal: controller.signal })).rejects.toThrow("Request cancelled")
    expect(commandNames()).toEqual(["plugin:http|fetch", "plugin:http|fetch_cancel"])
    expect(bridge!.commands[1].args).toEqual({ rid: 1 })
  })

  test("a message after the signal fired fails the body, and the request handle is cancelled", async () => {
    serve({ status: 200, body: [[104, 0]] })
    const controller = new AbortController()
    const response = await nativeFetch(URL_, { signal: controller.signal })
    const reader = response.body!.getReader()
    expect((await reader.read()).value).toEqual(Uint8Array.of(104))
    controller.abort()
    bridge!.push([105, 0])
    await expect(reader.read()).rejects.toThrow("Request cancelled")
    expect(bridge!.commands.filter((c) => c.command === "plugin:http|fetch_cancel").map((c) => c.args)).toEqual([{ rid: 1 }])
  })

  test("a reader that falls behind holds delivery back until it reads; cancelling the body cancels the request", async () => {
    serve({ status: 200, body: [] })
    const response = await nativeFetch(URL_)
    const reader = response.body!.getReader()
    const piece = new Array(1024 * 1024 + 1).fill(97)
    piece[piece.length - 1] = 0
    const held = bridge!.push(piece)
    expect(held).toBeInstanceOf(Promise)
    let released = false
    void (held as Promise<void>).then(() => (released = true))
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(released).toBe(false)
    expect((await reader.read()).value!.length).toBe(1024 * 1024)
    await held
    expect(released).toBe(true)
    await reader.cancel()
    expect(bridge!.commands.filter((c) => c.command === "plugin:http|fetch_cancel").map((c) => c.args)).toEqual([{ rid: 1 }])
  })
})

describe("nativeFetch body delivery", () => {
  const bodyChannel = () => (bridge!.commands.find((c) => c.command === "plugin:http|fetch_read_body")!.args.streamChannel as { __channel: number }).__channel
  const deliver = (bytes: Uint8Array) => window.__VELMORA_CHANNEL__!.deliver(bodyChannel(), bytes)

  // Like the native side: it sends while fewer than `windowBytes` await the page's acknowledgement,
  // several messages at once when it may.
  function sendLikeNative(total: number, piece: number, windowBytes: number) {
    let sent = 0
    let inFlight = 0
    const pump = () => {
      while (sent < total && inFlight + piece <= windowBytes) {
        sent += piece
        const ack = deliver(new Uint8Array(piece + 1).fill(7, 0, piece))
        if (ack instanceof Promise) {
          inFlight += piece
          void ack.then(() => {
            inFlight -= piece
            setTimeout(pump, 0)
          })
        }
      }
      if (sent === total && inFlight === 0) {
        sent++
        deliver(Uint8Array.of(1))
      }
    }
    pump()
  }

  test("a slow reader gets all of a large body delivered in bunches", async () => {
    serve({ status: 200, body: [] })
    const response = await nativeFetch(URL_)
    const total = 8 * 1024 * 1024
    sendLikeNative(total, 64 * 1024, 1024 * 1024)
    const reader = response.body!.getReader()
    let received = 0
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      received += value.length
      await new Promise((resolve) => setTimeout(resolve, 0))
    }
    expect(received).toBe(total)
  })

  test("a cancelled body closes its channel and ignores what comes late", async () => {
    serve({ status: 200, body: [] })
    // The page's own channel object, as it hands it to the bridge.
    let channel: Channel<Uint8Array> | undefined
    const transport = window.__VELMORA_INVOKE__!
    window.__VELMORA_INVOKE__ = (command, args) => {
      if (command === "plugin:http|fetch_read_body") channel = args.streamChannel as Channel<Uint8Array>
      return transport(command, args)
    }
    const response = await nativeFetch(URL_)
    const reader = response.body!.getReader()
    deliver(Uint8Array.of(104, 0))
    expect((await reader.read()).value).toEqual(Uint8Array.of(104))
    await reader.cancel()
    const late = vi.spyOn(channel!, "onmessage")
    expect(() => deliver(Uint8Array.of(105, 0))).not.toThrow()
    expect(late).not.toHaveBeenCalled()
  })
})
