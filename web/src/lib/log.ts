import { invoke, type LogRecordArgs } from "@/lib/native/bridge"

export enum LogLevel {
  Trace = 1,
  Debug = 2,
  Info = 3,
  Warn = 4,
  Error = 5,
}

export interface LogOptions {
  file?: string
  line?: number
  keyValues?: Record<string, string>
}

export type LogSend = (message: string, options?: LogOptions) => Promise<void>

export type ConsoleMethod = "log" | "debug" | "info" | "warn" | "error"

/**
 * The caller's position in a stack trace taken inside `log`, as FUNCTION@FILE:LINE:COLUMN.
 * The first three frames are `log`, the level function and, below them, the caller we want.
 */
export function locationFromStack(stack: string | undefined): string | undefined {
  if (!stack) return undefined
  const lines = stack.split("\n")
  if (stack.startsWith("Error")) {
    // V8 (Chromium, WebView2): "Error", then one "at ..." line per frame.
    const frame = lines[3]?.trim()
    if (!frame) return undefined
    const named = /^at (.+) \((.+:\d+:\d+)\)$/.exec(frame)
    if (named) return `${named[1]}@${named[2]}`
    const anonymous = /^at (.+:\d+:\d+)$/.exec(frame)
    if (anonymous) return `<anonymous>@${anonymous[1]}`
    return undefined
  }
  // JavaScriptCore and Gecko: FUNCTION@FILE:LINE:COLUMN per frame; frames without a
  // function name (top-level code) and native frames are not callers worth naming.
  const frames = lines
    .map((line) => line.split("@"))
    .filter(([name, ...rest]) => name !== "" && rest.join("@") !== "[native code]")
  const caller = frames[2]
  return caller ? caller.filter((part) => part !== "").join("@") : undefined
}

// A lone surrogate has no UTF-8 form, and the native side refuses a record that holds one
// whole; it goes as U+FFFD instead, the way a text encoder writes it.
const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g
function wellFormed<T>(text: T): T {
  return (typeof text === "string" ? text.replace(loneSurrogate, "\uFFFD") : text) as T
}

// The location is read at a fixed depth, so the frames above the caller must be exactly this
// function and one level function. Hence no async functions here (JavaScriptCore shows those
// twice) and no tail calls into this one (JavaScriptCore drops the caller's frame).
function log(level: LogLevel, message: string, options?: LogOptions): Promise<void> {
  const location = locationFromStack(new Error().stack)
  const args: LogRecordArgs = { level }
  if (message !== undefined) args.message = wellFormed(message)
  if (location !== undefined) args.location = wellFormed(location)
  if (options?.file !== undefined) args.file = wellFormed(options.file)
  if (options?.line !== undefined) args.line = options.line
  if (options?.keyValues !== undefined)
    args.keyValues = Object.fromEntries(Object.entries(options.keyValues).map(([key, value]) => [wellFormed(key), wellFormed(value)]))
  return invoke("plugin:log|log", args).then(() => undefined)
}

export function trace(message: string, options?: LogOptions): Promise<void> {
  return Promise.resolve(log(LogLevel.Trace, message, options))
}

export function debug(message: string, options?: LogOptions): Promise<void> {
  return Promise.resolve(log(LogLevel.Debug, message, options))
}

export function info(message: string, options?: LogOptions): Promise<void> {
  return Promise.resolve(log(LogLevel.Info, message, options))
}

export function warn(message: string, options?: LogOptions): Promise<void> {
  return Promise.resolve(log(LogLevel.Warn, message, options))
}

export function error(message: string, options?: LogOptions): Promise<void> {
  return Promise.resolve(log(LogLevel.Error, message, options))
}

/**
 * Makes `console[method]` also send its first argument to `send`. The console keeps
 * printing every argument; the record is fire-and-forget, so a refused one is simply lost.
 */
export function forwardConsole(method: ConsoleMethod, send: LogSend): void {
  const original = console[method].bind(console)
  // A method takes its name from its key, which minification keeps; a nameless frame would be
  // skipped when the location is read from an "@"-form stack.
  const bridge = {
    forwardedConsoleCall(...args: unknown[]) {
      original(...args)
      send(args[0] as string).catch(() => {})
    },
  }
  console[method] = bridge.forwardedConsoleCall
}

/** Sends the page's console lines to the native log, each at its method's level. */
export function installConsoleBridge(): void {
  forwardConsole("log", trace)
  forwardConsole("debug", debug)
  forwardConsole("info", info)
  forwardConsole("warn", warn)
  forwardConsole("error", error)
}
