// What the profiles share: the program's web process, and perf's cpu-clock samples of one
// process with call graphs.
import { spawn } from "node:child_process"
import { readFileSync } from "node:fs"
import { childPids } from "../tests/e2e/lib/page_fetch.mjs"

function descendants(pid) {
  const all = []
  for (let at = [pid]; at.length; ) {
    at = at.flatMap((p) => {
      try {
        return childPids(p)
      } catch {
        return []
      }
    })
    all.push(...at)
  }
  return all
}

/** The web process somewhere below the program's process. */
export const webProcess = (ui) => descendants(ui).find((pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim().startsWith("WebKitWebProces"))

/** Samples `pid` into `file` until stop(). */
export function record(pid, file, rate) {
  const child = spawn("perf", ["record", "-e", "cpu-clock", "-F", String(rate), "-g", "-p", String(pid), "-o", file], { stdio: ["ignore", "ignore", "pipe"] })
  const ended = new Promise((r) => child.on("exit", r))
  return { stop: () => (child.kill("SIGINT"), ended) }
}
