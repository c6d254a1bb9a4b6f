import { Channel, invoke, type FetchClientConfig, type FetchSendAnswer } from "@/lib/native/bridge"

/** The bridge's own request fields; the page leaves them unset. */
export interface NativeFetchExtras {
  maxRedirections?: number
  connectTimeout?: number
  proxy?: unknown
  danger?: unknown
}

export type NativeFetchInit = RequestInit & NativeFetchExtras

const CANCELLED = "Request cancelled"

// These statuses never carry a body, and a Response built with one would throw.
const BODYLESS_STATUSES = new Set([101, 103, 204, 205, 304])

// The last byte of every body message says whether the body is complete.
const FLAG_END = 1

/**
 * A fetch-compatible function whose request is performed by the native HTTP client, so the
 * service's cookies stay in the native jar. Only the signal given in `init` is watched.
 */
export async function nativeFetch(input: RequestInfo | URL, init?: NativeFetchInit): Promise<Response> {
  const signal = init?.signal ?? undefined
  if (signal?.aborted) throw new Error(CANCELLED)

  const { signal: _watched, maxRedirections, connectTimeout, proxy, danger, ...requestInit } = init ?? {}
  const request = new Request(input, requestInit)
  const body = new Uint8Array(await request.arrayBuffer())

  // The caller's headers first, so a content-type it chose beats the one the request inferred.
  const headers = new Headers(requestInit.headers)
  request.headers.forEach((value, name) => {
    if (!headers.has(name)) headers.set(name, value)
  })

  const clientConfig: FetchClientConfig = {
    method: request.method,
    url: request.url,
    headers: [...headers],
    data: body.length > 0 ? Array.from(body) : null,
  }
  if (maxRedirections !== undefined) clientConfig.maxRedirections = maxRedirections
  if (connectTimeout !== undefined) clientConfig.connectTimeout = connectTimeout
  if (proxy !== undefined) clientConfig.proxy = proxy
  if (danger !== undefined) clientConfig.danger = danger

  const rid = await invoke("plugin:http|fetch", { clientConfig })
  const cancel = () => {
    invoke("plugin:http|fetch_cancel", { rid }).catch(() => {})
  }
  if (signal?.aborted) {
    cancel()
    throw new Error(CANCELLED)
  }
  signal?.addEventListener("abort", cancel, { once: true })

  const answer = await invoke("plugin:http|fetch_send", { rid })
  const stream = BODYLESS_STATUSES.has(answer.status) ? null : bodyStream(answer.rid, signal, cancel)
  const response = toResponse(answer, stream)
  if (stream) readsWhole(response)
  return response
}

// The engine's own whole-body reads of a stream built here trail its last piece by a long
// copy; a reader gathering the pieces and joining them once is done with the last piece.
// With the body's length declared, each piece goes into its place as it comes, so nothing is
// left to join after the last one; a body of another length than declared is joined after all.
function readsWhole(response: Response) {
  const bytes = async () => {
    if (response.bodyUsed || response.body!.locked) throw new TypeError("the body has already been read")
    const reader = response.body!.getReader()
    let whole = declaredRoom(response.headers.get("content-length"))
    const parts: Uint8Array[] = []
    let length = 0
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      if (whole && length + value.length <= whole.length) whole.set(value, length)
      else {
        if (whole) parts.push(whole.subarray(0, length))
        whole = undefined
        parts.push(value)
      }
      length += value.length
    }
    if (whole) return length === whole.length ? whole : whole.slice(0, length)
    const joined = new Uint8Array(length)
    let at = 0
    for (const part of parts) {
      joined.set(part, at)
      at += part.length
    }
    return joined
  }
  const text = async () => new TextDecoder().decode(await bytes())
  const own: Record<string, () => Promise<unknown>> = { arrayBuffer: async () => (await bytes()).buffer, text, json: async () => JSON.parse(await text()) as unknown }
  if (typeof (response as { bytes?: unknown }).bytes === "function") own.bytes = bytes
  for (const [name, value] of Object.entries(own)) Object.defineProperty(response, name, { value, configurable: true })
}

// A declared length is taken for room up to this; a longer body is joined from its pieces.
const MAX_DECLARED_ROOM = 512 * 1024 * 1024

function declaredRoom(header: string | null): Uint8Array | undefined {
  const declared = header === null || !/^\d+$/.test(header.trim()) ? NaN : Number(header)
  if (!Number.isSafeInteger(declared) || declared === 0 || declared > MAX_DECLARED_ROOM) return undefined
  try {
    return new Uint8Array(declared)
  } catch {
    return undefined
  }
}

// Body bytes the page holds unread before native delivery waits for it.
const BODY_HIGH_WATER_MARK = 1024 * 1024

function bodyStream(responseRid: number, signal: AbortSignal | undefined, cancel: () => void): ReadableStream<Uint8Array> {
  // Every message held back owes the native side one acknowledgement; losing one would keep its
  // bytes counted against the native window for good.
  const held: (() => void)[] = []
  const release = () => held.splice(0).forEach((acknowledge) => acknowledge())
  let done = false
  let channel: Channel<Uint8Array> | undefined
  const stop = () => {
    done = true
    channel?.close()
    release()
  }
  return new ReadableStream<Uint8Array>(
    {
      start(controller) {
        const finish = (failure?: unknown) => {
          if (done) return
          stop()
          if (failure === undefined) controller.close()
          else controller.error(failure)
        }
        channel = new Channel<Uint8Array>((message) => {
          if (done) return
          if (signal?.aborted) return finish(new Error(CANCELLED))
          const bytes = message instanceof Uint8Array ? message : Uint8Array.from(message as ArrayLike<number>)
          if (bytes.length === 0) return
          if (bytes[bytes.length - 1] === FLAG_END) return finish()
          controller.enqueue(bytes.subarray(0, bytes.length - 1))
          // A reader that falls behind holds the native side back instead of filling memory.
          if ((controller.desiredSize ?? 1) <= 0) return new Promise<void>((resolve) => held.push(resolve))
        })
        invoke("plugin:http|fetch_read_body", { rid: responseRid, streamChannel: channel }).catch((reason: unknown) => finish(reason))
      },
      pull() {
        release()
      },
      cancel() {
        if (done) return
        stop()
        cancel()
      },
    },
    new ByteLengthQueuingStrategy({ highWaterMark: BODY_HIGH_WATER_MARK }),
  )
}

function toResponse(answer: FetchSendAnswer, body: ReadableStream<Uint8Array> | null): Response {
  // The Response constructor refuses informational statuses; build as 200 and correct it.
  const constructible = answer.status >= 200 && answer.status <= 599
  const response = new Response(body, {
    status: constructible ? answer.status : 200,
    statusText: answer.statusText,
    headers: answer.headers,
  })
  Object.defineProperty(response, "url", { value: answer.url })
  if (!constructible) {
    Object.defineProperty(response, "status", { value: answer.status })
    Object.defineProperty(response, "ok", { value: false })
  }
  return response
}
