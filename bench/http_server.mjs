// The loopback server both HTTP peers fetch from, in a process of its own.
// Prints "listening PORT" once ready. Routes: /small, /big/text?size=N, /big/binary?size=N.
import { createServer } from "node:http"

const SMALL = Buffer.from('{"json":{"state":"using","context":{"using":{"usingMinutes":12,"usingBalance":3400}}}}')
const PIECE = 1024 * 1024
const text = Buffer.alloc(PIECE)
{
  let s = ""
  while (s.length < PIECE) s += `{"name":"net client ${s.length}","enable":true},`
  text.write(s.slice(0, PIECE), "latin1")
}
const binary = Buffer.alloc(PIECE)
{
  let state = 12345
  for (let i = 0; i < PIECE; i++) {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0
    binary[i] = state >>> 24
  }
}

const server = createServer((request, response) => {
  const url = new URL(request.url, "http://x")
  const headers = { "access-control-allow-origin": "*", "content-type": "application/octet-stream" }
  if (!url.pathname.startsWith("/big/")) {
    response.writeHead(200, { ...headers, "content-length": SMALL.length })
    return response.end(SMALL)
  }
  const piece = url.pathname === "/big/text" ? text : binary
  const size = Math.min(Number(url.searchParams.get("size") ?? PIECE), 1 << 30)
  response.writeHead(200, { ...headers, "content-length": size })
  let sent = 0
  const more = () => {
    while (sent < size) {
      const n = Math.min(PIECE, size - sent)
      sent += n
      if (!response.write(n === PIECE ? piece : piece.subarray(0, n))) return response.once("drain", more)
    }
    response.end()
  }
  more()
})
server.keepAliveTimeout = 30000
server.listen(0, "127.0.0.1", () => console.log(`listening ${server.address().port}`))
process.on("SIGTERM", () => process.exit(0))
