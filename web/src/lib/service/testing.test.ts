import { afterEach, describe, expect, test, vi } from "vitest"
import { Channel, invoke } from "@/lib/native/bridge"
import { nativeFetch } from "./native-fetch"
import { installFakeBridge, type FakeAnswer, type FakeBridge, type FakeHandler } from "./testing"

const URL_ = "https://service.test/rpc/x"
const FETCH = "plugin:http|fetch"
const SEND = "plugin:http|fetch_send"
const READ = "plugin:http|fetch_read_body"
const CANCEL = "plugin:http|fetch_cancel"

let bridge: FakeBridge | undefined
afterEach(() => bridge?.uninstall())

const crossed = () => bridge!.commands.map((c) => c.command)

async function read(response: Response) {
  return {
    head: [response.status, response.statusText, response.url, [...response.headers]],
    body: Array.from(new Uint8Array(await response.arrayBuffer())),
  }
}

// The same answer given at once, held past the fetch's answer, or as raw channel messages.
function serve(path: "at once" | "held" | "messages", answer: FakeAnswer, bytes: Uint8Array) {
  let handler: FakeHandler = () => answer
  if (path === "held") {
    handler = () =>
      new Promise((resolve) => {
        // Settles only once the page has sent for it.
        void vi.waitFor(() => expect(crossed()).toContain(SEND)).then(() => resolve(answer))
      })
  }
  if (path === "messages") {
    const half = Math.floor(bytes.length / 2)
    const body = [[...bytes.subarray(0, half), 0], [...bytes.subarray(half), 0], [1]]
    handler = () => ({ ...answer, body })
  }
  bridge = installFakeBridge(handler)
}

describe("the fake native side", () => {
  const text = '{"price":"12 €","ok":true}'
  const bodies: [string, string | Uint8Array, Uint8Array][] = [
    ["UTF-8 text", text, new TextEncoder().encode(text)],
    ["bytes that are no UTF-8", Uint8Array.of(0, 255, 128, 1, 0), Uint8Array.of(0, 255, 128, 1, 0)],
    ["an empty body", "", new Uint8Array()],
  ]
  const paths = [
    ["at once", [FETCH]],
    ["held", [FETCH, SEND]],
    ["messages", [FETCH, SEND, READ]],
  ] as const
  const cases = bodies.flatMap(([kind, body, bytes]) => paths.map(([path, expected]) => [kind, path, body, bytes, expected] as const))

  test.each(cases)("%s answered %s reads the same and crosses as native code would", async (_kind, path, body, bytes, expected) => {
    const answer: FakeAnswer = { status: 201, statusText: "Created", url: "https://service.test/final", headers: [["content-type", "application/json"], ["x-id", "7"]], body }
    serve(path, answer, bytes)
    const response = await nativeFetch(URL_, { method: "POST", body: "{}" })
    expect(await read(response)).toEqual({
      head: [201, "Created", "https://service.test/final", [["content-type", "application/json"], ["x-id", "7"]]],
      body: Array.from(bytes),
    })
    expect(crossed()).toEqual(expected)
    expect(bridge!.requests).toEqual([{ method: "POST", url: URL_, headers: [["content-type", "text/plain;charset=UTF-8"]], body: "{}" }])
  })

  test("the commands are recorded as native code reads them", async () => {
    serve("messages", { status: 200 }, Uint8Array.of(104, 105))
    expect(await (await nativeFetch(URL_)).text()).toBe("hi")
    expect(bridge!.commands).toEqual([
      { command: FETCH, args: { clientConfig: { method: "GET", url: URL_, headers: [], data: null } } },
      { command: SEND, args: { rid: 1 } },
      { command: READ, args: { rid: 2, streamChannel: { __channel: expect.any(Number) } } },
    ])
  })

  // Native code gives ahead a body of at most one piece; a longer one comes in pieces.
  test.each([
    [256 * 1024, [FETCH]],
    [256 * 1024 + 1, [FETCH, SEND, READ]],
  ])("a body of %i bytes known at once crosses as %j", async (length, expected) => {
    const body = "a".repeat(length)
    bridge = installFakeBridge(() => ({ status: 200, body }))
    const response = await nativeFetch(URL_, { method: "POST", body: "b".repeat(5000) })
    expect(await response.text()).toBe(body)
    expect(crossed()).toEqual(expected)
    expect(bridge.requests[0].body).toBe("b".repeat(5000))
  })

  test.each([
    ["the request's handle", 1, [CANCEL, SEND, READ], "no request with the handle 1"],
    ["the response's handle", 2, [CANCEL, READ], undefined],
  ])("a cancel naming %s withdraws what the fetch brought", async (_name, rid, expected, sendRefusal) => {
    bridge = installFakeBridge(() => ({ status: 200, body: "x" }))
    await invoke(FETCH, { clientConfig: { method: "GET", url: URL_, headers: [], data: null } })
    if (rid === 2) await invoke(SEND, { rid: 1 })
    await invoke(CANCEL, { rid })
    if (sendRefusal) await expect(invoke(SEND, { rid: 1 })).rejects.toBe(sendRefusal)
    const received: Uint8Array[] = []
    const channel = new Channel<Uint8Array>((message) => received.push(message))
    await expect(invoke(READ, { rid: 2, streamChannel: channel })).rejects.toBe("no response with the handle 2")
    expect(received).toEqual([])
    expect(crossed().slice(1)).toEqual(expected)
  })

  test("a cancel refuses a send still waiting for its answer", async () => {
    bridge = installFakeBridge(() => new Promise<FakeAnswer>(() => {}))
    const controller = new AbortController()
    const fetching = nativeFetch(URL_, { signal: controller.signal })
    await vi.waitFor(() => expect(crossed()).toContain(SEND))
    controller.abort()
    await expect(fetching).rejects.toBe("the request was cancelled")
    expect(crossed()).toEqual([FETCH, SEND, CANCEL])
  })

  test.each([
    ["a handler that throws", () => {
      throw "Could not connect to server"
    }, [FETCH, SEND]],
    ["a handler that rejects", () => Promise.reject("Could not connect to server"), [FETCH, SEND]],
  ])("%s fails the send with its text", async (_name, handler, expected) => {
    bridge = installFakeBridge(handler)
    await expect(nativeFetch(URL_)).rejects.toBe("Could not connect to server")
    expect(crossed()).toEqual(expected)
  })

  test.each([
    ["text", "hel"],
    ["messages", [[104, 0]]],
  ])("a read failure after a body given as %s fails the body, the read having crossed", async (_kind, body) => {
    bridge = installFakeBridge(() => ({ status: 200, body, readFailure: "connection reset" }))
    const response = await nativeFetch(URL_)
    await expect(response.text()).rejects.toBe("connection reset")
    expect(crossed()).toEqual([FETCH, SEND, READ])
  })

  test("a body given as messages without its end stays open for pushed ones", async () => {
    bridge = installFakeBridge(() => ({ status: 200, body: [[104, 0]] }))
    const response = await nativeFetch(URL_)
    await vi.waitFor(() => expect(crossed()).toContain(READ))
    await bridge.push([0xc3, 0xa9, 0])
    void bridge.push([1])
    expect(await response.text()).toBe("hé")
  })
})
