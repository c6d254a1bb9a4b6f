// A loopback server on the service's origin that misbehaves on request, one way per path. Raw
// sockets, so it can send what no HTTP library would: garbage, a reset mid-body, no answer.
import { createServer } from "node:net"
import { SERVICE_ORIGIN } from "./service.mjs"

// Nothing it sends outlives a test by long: streams and silences end on their own.
const LONGEST_MS = 60000

function head(status, headers = {}, reason = "OK") {
  const lines = [`HTTP/1.1 ${status} ${reason}`, "Connection: close", ...Object.entries(headers).map(([name, value]) => `${name}: ${value}`)]
  return lines.join("\r\n") + "\r\n\r\n"
}

function answer(socket, target) {
  const url = new URL(target, SERVICE_ORIGIN)
  const plain = (status, body, headers = {}, reason) =>
    socket.end(head(status, { "Content-Type": "text/plain", "Content-Length": Buffer.byteLength(body), ...headers }, reason) + body)
  switch (url.pathname) {
    case "/ok":
      return plain(200, `ok ${url.searchParams.get("n") ?? ""}`.trim())
    case "/set":
      return plain(200, "set", { "Set-Cookie": `${url.searchParams.get("name")}=${url.searchParams.get("value")}; Path=/; Max-Age=86400` })
    case "/cookies":
      return plain(200, socket.cookie ?? "")
    case "/500":
      return plain(500, "broken", {}, "Internal Server Error")
    case "/garbage":
      return socket.end(Buffer.from([0, 1, 0x47, 0x41, 0x52, 0x42, 0xff, 0xfe, 13, 10, 13, 10, 0x7f]))
    case "/endless": {
      socket.write(head(200, { "Content-Type": "application/octet-stream", "Transfer-Encoding": "chunked" }))
      const piece = Buffer.alloc(64 * 1024, 0x61)
      const chunk = Buffer.concat([Buffer.from(piece.length.toString(16) + "\r\n"), piece, Buffer.from("\r\n")])
      const started = Date.now()
      const timer = setInterval(() => {
        if (socket.destroyed || Date.now() - started > LONGEST_MS) return clearInterval(timer), socket.destroy()
        if (socket.writableLength < 1024 * 1024) socket.write(chunk)
      }, 5)
      return socket.on("close", () => clearInterval(timer))
    }
    case "/big-header":
      return plain(200, "x", { "X-Big": "a".repeat(1024 * 1024) })
    case "/reset": {
      socket.write(head(200, { "Content-Type": "application/octet-stream", "Content-Length": 1000000 }))
      socket.write(Buffer.alloc(100000, 0x62))
      return setTimeout(() => socket.resetAndDestroy(), 50)
    }
    case "/loop":
      return plain(302, "again", { Location: "/loop" }, "Found")
    case "/silent":
      return setTimeout(() => socket.destroy(), LONGEST_MS).unref()
    default:
      return plain(404, "no such fault", {}, "Not Found")
  }
}

/** Starts the server on the service origin's port; stop() ends it and every open connection. */
export async function startFaultServer() {
  const sockets = new Set()
  let requests = 0
  const server = createServer((socket) => {
    sockets.add(socket)
    socket.on("close", () => sockets.delete(socket))
    socket.on("error", () => {})
    let received = ""
    const onData = (data) => {
      received += data.toString("latin1")
      const end = received.indexOf("\r\n\r\n")
      if (end < 0) return
      socket.off("data", onData)
      requests++
      const lines = received.slice(0, end).split("\r\n")
      socket.cookie = lines.find((line) => /^cookie:/i.test(line))?.slice(7).trim()
      answer(socket, lines[0].split(" ")[1] ?? "/")
    }
    socket.on("data", onData)
  })
  const { port } = new URL(SERVICE_ORIGIN)
  await new Promise((resolve, reject) => server.once("error", reject).listen(Number(port), "127.0.0.1", resolve))
  return {
    origin: SERVICE_ORIGIN,
    requests: () => requests,
    async stop() {
      for (const socket of sockets) socket.destroy()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}
