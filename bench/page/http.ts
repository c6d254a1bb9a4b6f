// Loaded into the program's own window over WebDriver: the page's nativeFetch, called as the
// page's clients call it, against the window's own fetch of the same server, A/B interleaved.
// Each part is one call of window.__VELMORA_BENCH__.run, so the harness can watch memory
// from outside between them.
import { Channel } from "@/lib/native/bridge"
import { nativeFetch } from "@/lib/service/native-fetch"

declare global {
  interface Window {
    __VELMORA_BENCH__?: { run: (part: string, settings: Settings) => Promise<unknown>; nativeFetch: typeof nativeFetch; crossed: typeof crossed }
    __VELMORA_CHANNEL__?: { deliver: (id: number, message: unknown) => unknown }
  }
}

interface Settings {
  origin: string
  rounds: number
  small: number
  concurrent: number
  bigMiB: number
  streamMiB: number
  // The peer that runs first this time; the harness turns it from call to call.
  first?: string
  // The one peer a single-peer part runs.
  peer?: string
}

// The page's own hub already holds the page's channels: this copy of the bridge module keeps
// its own, so deliveries go to both hubs and each takes only the ids it made.
{
  const page = window.__VELMORA_CHANNEL__
  delete window.__VELMORA_CHANNEL__
  new Channel().close()
  const mine = window.__VELMORA_CHANNEL__!
  if (page) window.__VELMORA_CHANNEL__ = { deliver: (id, message) => page.deliver(id, message) ?? mine.deliver(id, message) }
}

type Get = (url: string) => Promise<Response>
// rpc.ts and auth.ts hand nativeFetch credentials "include"; the view's fetch gets the same.
const peers: [string, Get][] = [
  ["program", (url) => nativeFetch(url, { credentials: "include" })],
  ["view", (url) => fetch(url, { credentials: "include" })],
]

// What the transport is handed for body messages, counted where it turns them into bytes.
const crossed = { chars: 0, messages: 0 }
{
  const count = (text: string | undefined) => {
    crossed.chars += text?.length ?? 0
    crossed.messages++
  }
  const encodeInto = TextEncoder.prototype.encodeInto
  TextEncoder.prototype.encodeInto = function (text: string, into: Uint8Array) {
    count(text)
    return encodeInto.call(this, text, into)
  }
  const encode = TextEncoder.prototype.encode
  TextEncoder.prototype.encode = function (text?: string) {
    count(text)
    return encode.call(this, text)
  }
  // Binary pieces come as base64: decoded by Uint8Array.fromBase64 where the engine has it, by atob where not.
  const atob = window.atob
  window.atob = (data: string) => {
    count(data)
    return atob(data)
  }
  const typed = Uint8Array as unknown as { fromBase64?: (data: string, options?: unknown) => Uint8Array }
  const fromBase64 = typed.fromBase64
  if (fromBase64)
    typed.fromBase64 = (data: string, options?: unknown) => {
      count(data)
      return fromBase64.call(Uint8Array, data, options)
    }
}

const checksum = (bytes: Uint8Array) => {
  let sum = 0
  for (let i = 0; i < bytes.length; i += 97) sum = (sum * 31 + bytes[i]) >>> 0
  return `${bytes.length}:${sum}`
}

let serial = 0
const url = (settings: Settings, route: string) => `${settings.origin}/__bench${route}${route.includes("?") ? "&" : "?"}n=${serial++}`

// Each round runs both peers; the first peer alternates round by round, starting with the
// one the harness names.
async function interleaved(settings: Settings, run: (get: Get, name: string) => Promise<number>) {
  const out: Record<string, number[]> = { program: [], view: [] }
  const start = settings.first === "view" ? [...peers].reverse() : peers
  for (let round = 0; round < settings.rounds; round++) {
    const order = round % 2 === 0 ? start : [...start].reverse()
    for (const [name, get] of order) out[name].push(await run(get, name))
  }
  return out
}

async function timed(work: () => Promise<unknown>) {
  const start = performance.now()
  await work()
  return performance.now() - start
}

const parts: Record<string, (settings: Settings) => Promise<unknown>> = {
  async same(settings) {
    const same: Record<string, boolean> = {}
    const size = settings.bigMiB * 1024 * 1024
    for (const kind of ["text", "binary"]) {
      const route = `/big/${kind}?size=${size}`
      const a = new Uint8Array(await (await peers[0][1](url(settings, route))).arrayBuffer())
      const b = new Uint8Array(await (await peers[1][1](url(settings, route))).arrayBuffer())
      same[kind] = checksum(a) === checksum(b) && a.length === size
    }
    return same
  },
  small: (settings) =>
    interleaved(settings, (get) =>
      timed(async () => {
        for (let i = 0; i < settings.small; i++) await (await get(url(settings, "/small"))).text()
      }),
    ),
  // Ten batches in a row per round, so the whole-millisecond clock resolves each batch's time.
  concurrent: (settings) =>
    interleaved(settings, async (get) => {
      const total = await timed(async () => {
        for (let batch = 0; batch < 10; batch++)
          await Promise.all(Array.from({ length: settings.concurrent }, async () => (await get(url(settings, "/small"))).text()))
      })
      return total / 10
    }),
  big_text: (settings) => big(settings, "text"),
  big_binary: (settings) => big(settings, "binary"),
  // One peer alone, once: a large body read through a reader that drops each piece.
  async stream(settings) {
    const size = settings.streamMiB * 1024 * 1024
    const get = peers.find(([name]) => name === settings.peer)![1]
    let received = 0
    const time = await timed(async () => {
      const reader = (await get(url(settings, `/big/binary?size=${size}`))).body!.getReader()
      for (;;) {
        const { done, value } = await reader.read()
        if (done) break
        received += value.byteLength
      }
    })
    if (received !== size) throw new Error(`short stream from ${settings.peer}: ${received}`)
    return time
  },
}

async function big(settings: Settings, kind: string) {
  const size = settings.bigMiB * 1024 * 1024
  const crossing: number[] = []
  const times = await interleaved(settings, async (get, name) => {
    const before = crossed.chars
    const time = await timed(async () => {
      const body = await (await get(url(settings, `/big/${kind}?size=${size}`))).arrayBuffer()
      if (body.byteLength !== size) throw new Error(`short ${kind} body from ${name}: ${body.byteLength}`)
    })
    if (name === "program") crossing.push((crossed.chars - before) / size)
    return time
  })
  return { ...times, crossing, bytes: size }
}

window.__VELMORA_BENCH__ = { run: (part, settings) => parts[part](settings), nativeFetch, crossed }
