// Page-side helpers for the fault, load and secrets suites: every bridge call the test makes
// is counted when issued and when settled, and a whole native fetch (request, answer, body
// read through a channel of the test's own) is one call from the test.
import { execFileSync } from "node:child_process"
import { readFileSync, readdirSync } from "node:fs"

export const INSTALL = `
  if (window.__test) return true
  const hub = window.__VELMORA_CHANNEL__ ?? (window.__VELMORA_CHANNEL__ = { deliver() {} })
  const deliver = hub.deliver.bind(hub)
  const sinks = new Map()
  hub.deliver = (id, message) => (sinks.has(id) ? sinks.get(id)(message) : deliver(id, message))
  let nextChannel = 2 ** 50
  const calls = { issued: 0, settled: 0 }
  const invoke = (cmd, args) => {
    calls.issued++
    return window.__VELMORA_INVOKE__(cmd, args).finally(() => calls.settled++)
  }
  const decoder = new TextDecoder()
  // Answers {status, headers, bytes, text (its first 4 KiB)} or throws the native rejection.
  // cancelAfterMs abandons the request (or the body being read) as the page would on a deadline.
  async function fetchAll(url, { method = "GET", headers = [], body, cancelAfterMs, maxRedirections } = {}) {
    const clientConfig = { method, url, headers }
    if (body !== undefined) clientConfig.data = Array.from(new TextEncoder().encode(body))
    if (maxRedirections !== undefined) clientConfig.maxRedirections = maxRedirections
    let handle = await invoke("plugin:http|fetch", { clientConfig })
    const timer = cancelAfterMs ? setTimeout(() => invoke("plugin:http|fetch_cancel", { rid: handle }).catch(() => {}), cancelAfterMs) : undefined
    try {
      const answer = await invoke("plugin:http|fetch_send", { rid: handle })
      handle = answer.rid
      const channel = nextChannel++
      let bytes = 0
      let text = ""
      sinks.set(channel, (message) => {
        if (typeof message === "string") return
        bytes += message.length - 1
        if (text.length < 4096) text += decoder.decode(message.subarray(0, message.length - 1))
      })
      try {
        await invoke("plugin:http|fetch_read_body", { rid: answer.rid, streamChannel: { __channel: channel } })
      } finally {
        sinks.delete(channel)
      }
      return { status: answer.status, headers: answer.headers, bytes, text }
    } finally {
      clearTimeout(timer)
    }
  }
  window.__test = { calls, invoke, fetchAll }
  return true
`

/** Installs the helpers once per document. */
export async function install(session) {
  const done = await session.evaluate(INSTALL)
  if (!done.ok) throw new Error(`helpers: ${done.value}`)
}

/** Calls issued and settled from the page so far. */
export async function calls(session) {
  return (await session.evaluate("return window.__test.calls")).value
}

/** Runs a whole native fetch; answers {ok, value} with value {status, bytes, text} or the rejection. */
export function fetchAll(session, url, options = {}) {
  return session.evaluate("return await window.__test.fetchAll(args[0], args[1])", url, options)
}

/** The program the driver started: the driver's child. */
export function programPid(driverPid) {
  const out = execFileSync("ps", ["-o", "pid=", "--ppid", String(driverPid)], { encoding: "utf8" })
  const pids = out.split("\n").map((line) => Number(line.trim())).filter(Boolean)
  if (pids.length !== 1) throw new Error(`expected one program under the driver, found ${pids.join(",")}`)
  return pids[0]
}

/** Children of a process (the web view's processes under the program). */
export function childPids(pid) {
  const out = execFileSync("ps", ["-o", "pid=", "--ppid", String(pid)], { encoding: "utf8" })
  return out.split("\n").map((line) => Number(line.trim())).filter(Boolean)
}

/** Resident memory of one process in KiB. */
export function rssKiB(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1])
}

/** The web content process among a program's children, by its command name. */
export function webProcessPid(pid) {
  for (const child of childPids(pid)) {
    try {
      if (readFileSync(`/proc/${child}/comm`, "utf8").trim() === "WebKitWebProces") return child
    } catch {}
  }
  return undefined
}

/** Every regular file under a folder, as paths. */
export function filesUnder(folder) {
  const found = []
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(`${entry.parentPath ?? entry.path}/${entry.name}`)
  }
  return found
}
