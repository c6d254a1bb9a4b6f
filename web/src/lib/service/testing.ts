// A stand-in for the native side of the HTTP fetch bridge, for the unit tests: it answers the
// four fetch commands from a handler the test writes, as the native layer would.
import type { Channel } from "@/lib/native/bridge"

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
  /** The body as text (sent as one piece, then the end), or as the raw channel messages. */
  body?: string | number[][]
  /** Makes fetch_read_body reject with this value after the messages. */
  readFailure?: unknown
}

export type FakeHandler = (request: FakeRequest) => FakeAnswer | Promise<FakeAnswer>

export interface FakeBridge {
  requests: FakeRequest[]
  commands: { command: string; args: Record<string, unknown> }[]
  /** Sends one more message on the channel of the last body read; answers what the page's handler returned. */
  push(message: number[]): unknown
  uninstall(): void
}

const encoder = new TextEncoder()

export function installFakeBridge(handler: FakeHandler): FakeBridge {
  const pending = new Map<number, FakeRequest>()
  const answers = new Map<number, FakeAnswer>()
  let nextRid = 1
  let lastChannel: Channel<Uint8Array> | undefined
  const bridge: FakeBridge = {
    requests: [],
    commands: [],
    push(message) {
      return lastChannel?.onmessage(Uint8Array.from(message))
    },
    uninstall() {
      delete window.__VELMORA_INVOKE__
    },
  }

  window.__VELMORA_INVOKE__ = async (command, args) => {
    bridge.commands.push({ command, args })
    switch (command) {
      case "plugin:http|fetch": {
        const config = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null }
        const request: FakeRequest = {
          method: config.method,
          url: config.url,
          headers: config.headers,
          body: config.data === null ? null : new TextDecoder().decode(Uint8Array.from(config.data)),
        }
        bridge.requests.push(request)
        const rid = nextRid++
        pending.set(rid, request)
        return rid
      }
      case "plugin:http|fetch_send": {
        const request = pending.get(args.rid as number)
        if (!request) throw "unknown request"
        const answer = await handler(request)
        const rid = nextRid++
        answers.set(rid, answer)
        return { status: answer.status, statusText: answer.statusText ?? "", url: answer.url ?? request.url, headers: answer.headers ?? [], rid }
      }
      case "plugin:http|fetch_read_body": {
        const answer = answers.get(args.rid as number)
        const channel = args.streamChannel as Channel<Uint8Array>
        lastChannel = channel
        const body = answer?.body ?? ""
        const messages = typeof body === "string" ? [[...encoder.encode(body), 0], [1]] : body
        for (const message of messages) channel.onmessage(Uint8Array.from(message))
        if (answer?.readFailure !== undefined) throw answer.readFailure
        return null
      }
      case "plugin:http|fetch_cancel":
      case "plugin:log|log":
        return null
      default:
        throw `Command ${command} not found`
    }
  }
  return bridge
}

/** A JSON answer, as the service would send it. */
export function json(status: number, value: unknown, statusText = ""): FakeAnswer {
  return { status, statusText, headers: [["content-type", "application/json"]], body: value === undefined ? "" : JSON.stringify(value) }
}
