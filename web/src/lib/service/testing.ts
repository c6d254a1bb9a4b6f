// A stand-in for the native side of the HTTP fetch bridge, for the unit tests. The shell's own
// page script is loaded as the page's `__VELMORA_INVOKE__`, and the calls it sends are answered
// as native code answers them, answers given ahead included, from a handler the test writes. So
// a test sees what really crosses, and the page reads what the program would hand it: an answer
// the handler gives at once comes whole with the fetch's handle; one it holds (a promise still
// pending) answers the send when it comes, a small body with it; a long body, raw messages and
// a read failure go over the channel.
import pageScript from "../../../../shell/js/bridge_page.js?raw"

export interface FakeRequest {
  method: string
  url: string
  headers: [string, string][]
  body: string | null
}

export interface FakeAnswer {
  status: number
  statusText?: string
  url?: string
  headers?: [string, string][]
  /**
   * The body: as text or bytes, known whole at once (a small one goes ahead with the answer
   * before it, a long one over the channel in pieces); or as the raw channel messages, which
   * always go over the channel, the read left open until a message ends the body.
   */
  body?: string | Uint8Array | number[][]
  /** Makes fetch_read_body reject with this text after the messages. */
  readFailure?: unknown
}

export type FakeHandler = (request: FakeRequest) => FakeAnswer | Promise<FakeAnswer>

export interface FakeBridge {
  requests: FakeRequest[]
  /** The commands that reached the native side, with their arguments as it read them. */
  commands: { command: string; args: Record<string, unknown> }[]
  /** Sends one more message on the channel of the last body read; settles once the page has taken it. */
  push(message: number[]): Promise<void> | undefined
  uninstall(): void
}

const FETCH = "plugin:http|fetch"
const SEND = "plugin:http|fetch_send"
const READ = "plugin:http|fetch_read_body"
const CANCEL = "plugin:http|fetch_cancel"
const CANCELLED = "the request was cancelled"

// Native code's piece of a body message, and the most it gives ahead.
const PIECE_BYTES = 256 * 1024
// Native code holds a fetch's answer a moment for its response to come whole; here a handler's
// answer that settles within these turns counts as come at once, and a later one as held.
const WHOLE_TURNS = 20
// The page script's limit for a text joined to its call's number.
const LONG_TEXT = 1024
const FLAG_END = 1

const encoder = new TextEncoder()
const strictUtf8 = new TextDecoder("utf-8", { fatal: true })

type Outcome = { answer: FakeAnswer } | { failure: string }

interface Transfer {
  request: FakeRequest
  requestId: number
  responseId?: number
  outcome?: Outcome
  settled: Promise<Outcome>
  sent: boolean
  /** The channel of the read left open, until the body ends. */
  reading?: number
  /** Refuses the send or the read waiting on this transfer, for a cancel. */
  refuse?: (text: string) => void
  end?: () => void
}

const failureText = (value: unknown) => (typeof value === "string" ? value : String(value))

function latin1(bytes: Uint8Array) {
  let text = ""
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return text
}

const base64 = (bytes: Uint8Array) => btoa(latin1(bytes))

// A body as native code sends it over the channel: pieces flagged 0, then the end.
function pieces(bytes: Uint8Array, ends: boolean) {
  const messages: Uint8Array[] = []
  for (let at = 0; at < bytes.length; at += PIECE_BYTES) {
    const piece = bytes.subarray(at, at + PIECE_BYTES)
    const message = new Uint8Array(piece.length + 1)
    message.set(piece)
    messages.push(message)
  }
  if (ends) messages.push(Uint8Array.of(FLAG_END))
  return messages
}

const isRawMessages = (body: FakeAnswer["body"]): body is number[][] => Array.isArray(body)

const bodyBytes = (body: string | Uint8Array | undefined) => (body instanceof Uint8Array ? body : encoder.encode(body ?? ""))

const hasNoBody = (status: number) => [101, 103, 204, 205, 304].includes(status)

// A body that could go ahead: known whole, short enough, and read without failing.
function wholeBody(answer: FakeAnswer): Uint8Array | undefined {
  if (hasNoBody(answer.status)) return new Uint8Array()
  if (isRawMessages(answer.body) || answer.readFailure !== undefined) return undefined
  const bytes = bodyBytes(answer.body)
  return bytes.length <= PIECE_BYTES ? bytes : undefined
}

function bodyAheadText(requestId: number, responseId: number, body: Uint8Array) {
  const messages: unknown[] = []
  if (body.length > 0) {
    let text: string | undefined
    try {
      text = strictUtf8.decode(body)
    } catch {
      text = undefined
    }
    messages.push(text === undefined ? ["b", base64(body), 0] : ["u", text, 0])
  }
  messages.push(["u", "", FLAG_END])
  return JSON.stringify({ cmd: READ, rid: responseId, channel: "streamChannel", messages, value: null, withdraw: { cmd: CANCEL, rids: [requestId, responseId] } })
}

function sendAheadText(requestId: number, responseId: number, answer: string, body: string) {
  const withdraw = JSON.stringify({ cmd: CANCEL, rids: [requestId, responseId] })
  const ahead = body === "" ? "" : `,"ahead":${body}`
  return `{"cmd":${JSON.stringify(SEND)},"rid":${requestId},"messages":[],"value":${answer},"withdraw":${withdraw}${ahead}}`
}

export function installFakeBridge(handler: FakeHandler): FakeBridge {
  // The page script runs against a window and a document of its own; its channel deliveries
  // go to the page's hub.
  const target = document.implementation.createHTMLDocument()
  const page = {
    get __VELMORA_CHANNEL__() {
      return window.__VELMORA_CHANNEL__
    },
  } as { __VELMORA_INVOKE__?: Window["__VELMORA_INVOKE__"] }
  new Function("window", "location", "document", pageScript)(page, { href: "velmora://localhost/" }, target)

  const byRequest = new Map<number, Transfer>()
  const byResponse = new Map<number, Transfer>()
  let nextId = 1
  let lastChannel: number | undefined
  const acks = new Map<string, () => void>()
  let nextAck = 1

  const dispatch = (type: string, detail: string) => target.dispatchEvent(new CustomEvent(type, { detail }))
  const sendText = (type: string, seq: string, text: string) => {
    if (text.length <= LONG_TEXT) return dispatch(type, seq + " " + text)
    dispatch(type + "-seq", seq)
    dispatch(type + "-text", text)
  }
  const resolveText = (seq: string, json: string, ahead?: string) =>
    sendText("velmora-reply", seq, `{"ok":true,"value":${json}${ahead === undefined ? "" : `,"ahead":${ahead}`}}`)
  const reject = (seq: string, text: string) => sendText("velmora-reply", seq, JSON.stringify({ ok: false, value: text }))

  // As the window host sends bytes: as base64, a long message's data crossing alone after its head.
  const deliver = (channel: number, message: Uint8Array) => {
    const ack = String(nextAck++)
    const taken = new Promise<void>((resolve) => acks.set(ack, resolve))
    const data = base64(message)
    if (data.length <= LONG_TEXT) dispatch("velmora-deliver", `${ack} b ${channel} ${data}`)
    else {
      dispatch("velmora-deliver-head", `${ack} b ${channel}`)
      dispatch("velmora-deliver-data", data)
    }
    return taken
  }
  target.addEventListener("velmora-ack", (event) => {
    const ack = (event as CustomEvent<string>).detail
    acks.get(ack)?.()
    acks.delete(ack)
  })

  const forget = (transfer: Transfer) => {
    byRequest.delete(transfer.requestId)
    if (transfer.responseId !== undefined) byResponse.delete(transfer.responseId)
  }
  const head = (transfer: Transfer, answer: FakeAnswer, responseId: number) =>
    JSON.stringify({ status: answer.status, statusText: answer.statusText ?? "", url: answer.url ?? transfer.request.url, headers: answer.headers ?? [], rid: responseId })
  // Resolves once the transfer's outcome is in, or refuses when a cancel comes first.
  const outcomeOf = (transfer: Transfer) =>
    new Promise<Outcome>((resolve) => {
      transfer.refuse = (text) => resolve({ failure: text })
      void transfer.settled.then(resolve)
    }).finally(() => (transfer.refuse = undefined))

  const fetchRequest = async (seq: string, args: Record<string, unknown>) => {
    const config = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null }
    const request: FakeRequest = {
      method: config.method,
      url: config.url,
      headers: config.headers,
      body: config.data === null ? null : new TextDecoder().decode(Uint8Array.from(config.data)),
    }
    bridge.requests.push(request)
    const requestId = nextId++
    let settled: Promise<Outcome>
    try {
      settled = Promise.resolve(handler(request)).then(
        (answer) => ({ answer }),
        (failure: unknown) => ({ failure: failureText(failure) }),
      )
    } catch (failure) {
      settled = Promise.resolve({ failure: failureText(failure) })
    }
    const transfer: Transfer = { request, requestId, settled, sent: false }
    void settled.then((outcome) => (transfer.outcome = outcome))
    byRequest.set(requestId, transfer)
    for (let turn = 0; turn < WHOLE_TURNS && !transfer.outcome; turn++) await null
    const outcome = transfer.outcome
    const body = outcome && "answer" in outcome ? wholeBody(outcome.answer) : undefined
    if (!outcome || !("answer" in outcome) || !body) return resolveText(seq, String(requestId))
    // Come whole: the send's answer, and the read's in it, go with the handle.
    forget(transfer)
    const responseId = nextId++
    const bodyAhead = hasNoBody(outcome.answer.status) ? "" : bodyAheadText(requestId, responseId, body)
    resolveText(seq, String(requestId), sendAheadText(requestId, responseId, head(transfer, outcome.answer, responseId), bodyAhead))
  }

  const fetchSend = async (seq: string, rid: number) => {
    const transfer = byRequest.get(rid)
    if (!transfer) return reject(seq, `no request with the handle ${rid}`)
    if (transfer.sent) return reject(seq, `the request ${rid} was already sent`)
    transfer.sent = true
    const outcome = await outcomeOf(transfer)
    if ("failure" in outcome) {
      forget(transfer)
      return reject(seq, outcome.failure)
    }
    const { answer } = outcome
    const responseId = nextId++
    const value = head(transfer, answer, responseId)
    const body = wholeBody(answer)
    if (body) {
      forget(transfer)
      return resolveText(seq, value, hasNoBody(answer.status) ? undefined : bodyAheadText(rid, responseId, body))
    }
    transfer.responseId = responseId
    byResponse.set(responseId, transfer)
    resolveText(seq, value)
  }

  const readBody = async (seq: string, rid: number, streamChannel: unknown) => {
    const transfer = byResponse.get(rid)
    if (!transfer || !transfer.outcome || !("answer" in transfer.outcome)) return reject(seq, `no response with the handle ${rid}`)
    const channel = (streamChannel as { __channel?: unknown } | undefined)?.__channel
    if (typeof channel !== "number" || !Number.isSafeInteger(channel) || channel < 0)
      return reject(seq, `invalid args \`streamChannel\` for command \`${READ}\`: expected a channel`)
    if (transfer.reading !== undefined) return reject(seq, `the body of the response ${rid} is already being read`)
    const { answer } = transfer.outcome
    lastChannel = channel
    const messages = isRawMessages(answer.body) ? answer.body.map((message) => Uint8Array.from(message)) : pieces(bodyBytes(answer.body), answer.readFailure === undefined)
    for (const message of messages) void deliver(channel, message)
    if (answer.readFailure !== undefined) {
      forget(transfer)
      return reject(seq, failureText(answer.readFailure))
    }
    if (messages.some((message) => message[message.length - 1] === FLAG_END)) {
      forget(transfer)
      return resolveText(seq, "null")
    }
    // Open until a message pushed later ends the body, or a cancel.
    transfer.reading = channel
    transfer.refuse = (text) => reject(seq, text)
    transfer.end = () => resolveText(seq, "null")
  }

  const cancel = (rid: number) => {
    const transfer = byRequest.get(rid) ?? byResponse.get(rid)
    if (!transfer) return
    forget(transfer)
    transfer.refuse?.(CANCELLED)
  }

  const call = async (seq: string, message: string) => {
    const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> }
    bridge.commands.push({ command: cmd, args })
    // Native code answers on a later turn, never within the page's call.
    await null
    switch (cmd) {
      case FETCH:
        return fetchRequest(seq, args)
      case SEND:
        return fetchSend(seq, args.rid as number)
      case READ:
        return readBody(seq, args.rid as number, args.streamChannel)
      case CANCEL:
        cancel(args.rid as number)
        return resolveText(seq, "null")
      case "plugin:log|log":
        return resolveText(seq, "null")
      default:
        return reject(seq, `Command ${cmd} not found`)
    }
  }
  target.addEventListener("velmora-call", (event) => {
    const text = (event as CustomEvent<string>).detail
    const space = text.indexOf(" ")
    void call(text.slice(0, space), text.slice(space + 1))
  })
  let callSeq: string | undefined
  target.addEventListener("velmora-call-seq", (event) => {
    callSeq = (event as CustomEvent<string>).detail
  })
  target.addEventListener("velmora-call-text", (event) => {
    const seq = callSeq
    callSeq = undefined
    if (seq !== undefined) void call(seq, (event as CustomEvent<string>).detail)
  })

  const bridge: FakeBridge = {
    requests: [],
    commands: [],
    push(message) {
      if (lastChannel === undefined) return undefined
      const channel = lastChannel
      const taken = deliver(channel, Uint8Array.from(message))
      const open = [...byResponse.values()].find((transfer) => transfer.reading === channel)
      if (open && message[message.length - 1] === FLAG_END) {
        forget(open)
        open.end?.()
      }
      return taken
    },
    uninstall() {
      delete window.__VELMORA_INVOKE__
      delete window.__VELMORA_CHANNEL__
    },
  }
  window.__VELMORA_INVOKE__ = page.__VELMORA_INVOKE__
  return bridge
}

/** A JSON answer, as the service would send it. */
export function json(status: number, value: unknown, statusText = ""): FakeAnswer {
  return { status, statusText, headers: [["content-type", "application/json"]], body: value === undefined ? "" : JSON.stringify(value) }
}
