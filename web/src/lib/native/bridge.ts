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

/**
 * Calls a native command. Resolves with the parsed answer; rejects with the value the native
 * side sent (a display text for the program's own commands), unchanged.
 */
export function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  const transport = window.__VELMORA_INVOKE__
  if (!transport) return Promise.reject(new BridgeUnavailableError())
  return transport(command, args) as Promise<T>
}

const channels = new Map<number, Channel<unknown>>()
// Ids start at a random point so that data still in flight for a page that has since
// reloaded cannot land in the new page's channels.
let nextChannelId = Math.floor(Math.random() * 2 ** 40) + 1

function hub(): ChannelHub {
  return {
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
}

/** An ordered stream of messages from native code, passed to a command by its id. */
export class Channel<T> {
  readonly id: number
  onmessage: (message: T) => unknown

  constructor(onmessage: (message: T) => unknown = () => {}) {
    if (!window.__VELMORA_CHANNEL__) window.__VELMORA_CHANNEL__ = hub()
    this.id = nextChannelId++
    this.onmessage = onmessage as (message: unknown) => unknown
    channels.set(this.id, this as Channel<unknown>)
  }

  close() {
    channels.delete(this.id)
  }

  toJSON() {
    return { __channel: this.id }
  }
}
