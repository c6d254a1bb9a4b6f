// The page's own client of the command bridge. The shell injects only the transport:
// `__VELMORA_INVOKE__` posts one call and settles with the native side's answer, and
// `__VELMORA_CHANNEL__.deliver` is how native code pushes channel messages back.

export type InvokeArgs = Record<string, unknown>

interface Transport {
  (command: string, args: InvokeArgs): Promise<unknown>
}

interface ChannelHub {
  // A text is JSON; bytes (a body message) reach the channel as they are.
  deliver(id: number, message: string | Uint8Array): unknown
}

declare global {
  interface Window {
    __VELMORA_INVOKE__?: Transport
    __VELMORA_CHANNEL__?: ChannelHub
  }
}

export class BridgeUnavailableError extends Error {
  constructor() {
    super("the native bridge is not available in this page")
    this.name = "BridgeUnavailableError"
  }
}

/** The request the native HTTP client performs for "plugin:http|fetch". */
export interface FetchClientConfig {
  method: string
  url: string
  headers: [string, string][]
  /** The body's bytes, or null for none. */
  data: number[] | null
  maxRedirections?: number
  connectTimeout?: number
  proxy?: unknown
  danger?: unknown
}

export interface FetchSendAnswer {
  status: number
  statusText: string
  url: string
  headers: [string, string][]
  rid: number
}

export interface LogRecordArgs {
  level: number
  message?: string
  location?: string
  file?: string
  line?: number
  keyValues?: Record<string, string>
}

/** Every native command the page sends: its arguments and its answer. */
export interface NativeCommands {
  "plugin:http|fetch": { args: { clientConfig: FetchClientConfig }; answer: number }
  "plugin:http|fetch_send": { args: { rid: number }; answer: FetchSendAnswer }
  "plugin:http|fetch_read_body": { args: { rid: number; streamChannel: Channel<Uint8Array> }; answer: null }
  "plugin:http|fetch_cancel": { args: { rid: number }; answer: null }
  "plugin:log|log": { args: LogRecordArgs; answer: null }
  run_moonlight: { args: { args: string[] }; answer: string }
  open_link: { args: { url: string }; answer: null }
}

export type NativeCommand = keyof NativeCommands

/**
 * Calls a native command. Resolves with the parsed answer; rejects with the value the native
 * side sent (a display text for the program's own commands), unchanged.
 */
export function invoke<C extends NativeCommand>(command: C, args: NativeCommands[C]["args"]): Promise<NativeCommands[C]["answer"]>
// Any other name is checked by the native side alone; a known name never falls through to here.
export function invoke<S extends string>(command: S extends NativeCommand ? never : S, args?: InvokeArgs): Promise<unknown>
export function invoke(command: string, args: object = {}): Promise<unknown> {
  const transport = window.__VELMORA_INVOKE__
  if (!transport) return Promise.reject(new BridgeUnavailableError())
  return transport(command, args as InvokeArgs)
}

// Ids start at a random point so that data still in flight for a page that has since
// reloaded cannot land in the new page's channels.
let nextChannelId = Math.floor(Math.random() * 2 ** 40) + 1

// The channels live with the hub the page script delivers to, so that any copy of this module
// (tests load the page's modules anew) reaches its channels through the one hub.
interface PageHub extends ChannelHub {
  channels: Map<number, Channel<unknown>>
}

function pageHub(): PageHub {
  const present = window.__VELMORA_CHANNEL__ as PageHub | undefined
  if (present) return present
  const channels = new Map<number, Channel<unknown>>()
  const hub: PageHub = {
    channels,
    deliver(id, message) {
      const channel = channels.get(id)
      if (!channel) return
      // A promise from the handler holds back native delivery until the page wants more.
      if (typeof message !== "string") return channel.onmessage(message)
      let value: unknown
      try {
        value = JSON.parse(message)
      } catch {
        return
      }
      return channel.onmessage(value)
    },
  }
  window.__VELMORA_CHANNEL__ = hub
  return hub
}

/** An ordered stream of messages from native code, passed to a command by its id. */
export class Channel<T> {
  readonly id: number
  onmessage: (message: T) => unknown
  readonly #hub: PageHub

  constructor(onmessage: (message: T) => unknown = () => {}) {
    this.#hub = pageHub()
    this.id = nextChannelId++
    this.onmessage = onmessage as (message: unknown) => unknown
    this.#hub.channels.set(this.id, this as Channel<unknown>)
  }

  close() {
    this.#hub.channels.delete(this.id)
  }

  toJSON() {
    return { __channel: this.id }
  }
}
