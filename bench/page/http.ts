// Runs in the bench host's window: the page's own nativeFetch against the web view's own
// fetch, same server, A/B interleaved; raw timings go back through "bench_report".
import { invoke } from "@/lib/native/bridge"
import { nativeFetch } from "@/lib/service/native-fetch"

interface Settings {
  origin: string
  rounds: number
  small: number
  concurrent: number
  bigMiB: number
  streamMiB: number
  parts?: string[]
  // One peer alone, for a profile of its path.
  only?: string
}

const settings: Settings = JSON.parse(decodeURIComponent(location.hash.slice(1)))
type Get = (url: string) => Promise<Response>
const peers: [string, Get][] = (
  [
    ["bridge", (url) => nativeFetch(url)],
    ["view", (url) => fetch(url)],
  ] as [string, Get][]
).filter(([name]) => !settings.only || settings.only === name)

// What the transport is handed for body messages, counted where it turns them into bytes.
const crossed = { chars: 0, messages: 0 }
{
  const encodeInto = TextEncoder.prototype.encodeInto
  TextEncoder.prototype.encodeInto = function (text: string, into: Uint8Array) {
    crossed.chars += text.length
    crossed.messages++
    return encodeInto.call(this, text, into)
  }
  // Bodies that came whole with their head are rebuilt with encode.
  const encode = TextEncoder.prototype.encode
  TextEncoder.prototype.encode = function (text?: string) {
    crossed.chars += text?.length ?? 0
    crossed.messages++
    return encode.call(this, text)
  }
  const typed = Uint8Array as unknown as { fromBase64?: (data: string) => Uint8Array }
  const fromBase64 = typed.fromBase64
  if (fromBase64)
    typed.fromBase64 = (data: string) => {
      crossed.chars += data.length
      crossed.messages++
      return fromBase64.call(Uint8Array, data)
    }
  const atob = window.atob
  window.atob = (data: string) => {
    crossed.chars += data.length
    crossed.messages++
    return atob(data)
  }
}

const wanted = (part: string) => !settings.parts || settings.parts.includes(part)

const checksum = (bytes: Uint8Array) => {
  let sum = 0
  for (let i = 0; i < bytes.length; i += 97) sum = (sum * 31 + bytes[i]) >>> 0
  return `${bytes.length}:${sum}`
}

let serial = 0
const url = (route: string) => `${settings.origin}${route}${route.includes("?") ? "&" : "?"}n=${serial++}`

// Each round runs both peers, the order swapped every round.
async function interleaved(run: (get: Get, name: string) => Promise<number>) {
  const out: Record<string, number[]> = { bridge: [], view: [] }
  for (let round = 0; round < settings.rounds; round++) {
    const order = round % 2 === 0 ? peers : [...peers].reverse()
    for (const [name, get] of order) out[name].push(await run(get, name))
  }
  return out
}

async function timed(work: () => Promise<unknown>) {
  const start = performance.now()
  await work()
  return performance.now() - start
}

async function main() {
  const report: Record<string, unknown> = {}
  const bigBytes = settings.bigMiB * 1024 * 1024
  const streamBytes = settings.streamMiB * 1024 * 1024

  const same: Record<string, boolean> = {}
  if (wanted("big")) for (const kind of ["text", "binary"]) {
    const route = `/big/${kind}?size=${bigBytes}`
    const a = new Uint8Array(await (await nativeFetch(url(route))).arrayBuffer())
    const b = new Uint8Array(await (await fetch(url(route))).arrayBuffer())
    same[kind] = checksum(a) === checksum(b) && a.length === bigBytes
  }
  report.same = same

  if (wanted("small")) report.small = await interleaved((get) =>
    timed(async () => {
      for (let i = 0; i < settings.small; i++) await (await get(url("/small"))).text()
    }),
  )
  // The floor of the page's protocol: a request needs three commands, each waiting for the
  // answer of the one before; a body that came whole with its head answers the third in the
  // page, so two in-place round trips with no HTTP work at all, against the view's whole fetch
  // of the same small answer.
  if (wanted("floor")) {
    const out: Record<string, number[]> = { two: [], view: [] }
    for (let round = 0; round < settings.rounds; round++) {
      const two = () => timed(async () => {
        for (let i = 0; i < settings.small; i++) {
          await invoke("bench_noop")
          await invoke("bench_noop")
        }
      })
      const view = () => timed(async () => {
        for (let i = 0; i < settings.small; i++) await (await fetch(url("/small"))).text()
      })
      if (round % 2 === 0) out.two.push(await two()), out.view.push(await view())
      else out.view.push(await view()), out.two.push(await two())
    }
    report.floor = out
  }
  // Ten batches in a row per round, so the whole-millisecond clock resolves each batch's time.
  if (wanted("concurrent"))
    report.concurrent = await interleaved(async (get) => {
      const total = await timed(async () => {
        for (let batch = 0; batch < 10; batch++)
          await Promise.all(Array.from({ length: settings.concurrent }, async () => (await get(url("/small"))).text()))
      })
      return total / 10
    })
  const crossing: Record<string, number[]> = {}
  for (const kind of wanted("big") ? ["text", "binary"] : []) {
    crossing[kind] = []
    report[`big_${kind}`] = await interleaved(async (get, name) => {
      const before = crossed.chars
      const time = await timed(async () => {
        const body = await (await get(url(`/big/${kind}?size=${bigBytes}`))).arrayBuffer()
        if (body.byteLength !== bigBytes) throw new Error(`short ${kind} body from ${name}: ${body.byteLength}`)
      })
      if (name === "bridge") crossing[kind].push((crossed.chars - before) / bigBytes)
      return time
    })
  }
  report.crossing = crossing
  report.big_bytes = bigBytes

  // Memory while a large body streams through a reader that drops each piece.
  const memory: Record<string, unknown[]> = { bridge: [], view: [] }
  if (wanted("memory")) await interleaved(async (get, name) => {
    const before = await invoke("bench_memory", { reset: true })
    let received = 0
    const time = await timed(async () => {
      const reader = (await get(url(`/big/binary?size=${streamBytes}`))).body!.getReader()
      for (;;) {
        const { done, value } = await reader.read()
        if (done) break
        received += value.byteLength
      }
    })
    if (received !== streamBytes) throw new Error(`short stream from ${name}: ${received}`)
    await new Promise((resolve) => setTimeout(resolve, 300))
    const after = await invoke("bench_memory", { reset: false })
    memory[name].push({ before, after, time })
    return time
  })
  report.memory = memory
  report.stream_bytes = streamBytes
  return report
}

main().then(
  (report) => invoke("bench_report", { report }),
  (error) => invoke("bench_report", { report: { error: String(error) } }),
)
