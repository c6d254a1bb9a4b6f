// The loopback server both HTTP peers fetch from, in a process of its own, on the service
// origin's port: the only origin the program's grant admits. Routes under /__bench/ are the
// bench's data (/small, /ok?n=N, /big/text?size=N, /big/binary?size=N); anything else passes
// to the service double at --upstream, so the page keeps talking to a real service meanwhile.
//   node http_server.mjs --port N --upstream http://127.0.0.1:PORT      prints "listening PORT"
import { createServer, request as forward } from "node:http"

const flag = (name) => process.argv[process.argv.indexOf(name) + 1]
const port = Number(flag("--port") ?? 0)
const upstream = new URL(flag("--upstream") ?? "http://127.0.0.1:1")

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

function pass(request, response) {
  const out = forward({ host: upstream.hostname, port: upstream.port, method: request.method, path: request.url, headers: request.headers }, (answer) => {
    response.writeHead(answer.statusCode, answer.rawHeaders)
    answer.pipe(response)
  })
  out.on("error", () => response.destroy())
  request.pipe(out)
}

const server = createServer((request, response) => {
  const url = new URL(request.url, "http://x")
  if (!url.pathname.startsWith("/__bench/")) return pass(request, response)
  const route = url.pathname.slice("/__bench".length)
  // Both peers ask with credentials, as the page's clients do: the view's fetch then needs
  // the origin named and credentials allowed.
  const headers = {
    "access-control-allow-origin": request.headers.origin ?? "*",
    "access-control-allow-credentials": "true",
    vary: "origin",
    "content-type": "application/octet-stream",
  }
  if (route === "/ok") {
    const body = Buffer.from(`ok ${url.searchParams.get("n") ?? ""}`.trim())
    response.writeHead(200, { ...headers, "content-type": "text/plain", "content-length": body.length })
    return response.end(body)
  }
  if (!route.startsWith("/big/")) {
    response.writeHead(200, { ...headers, "content-length": SMALL.length })
    return response.end(SMALL)
  }
  const piece = route === "/big/text" ? text : binary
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
server.on("error", (error) => {
  process.stderr.write(`http_server: ${error.message}\n`)
  process.exit(2)
})
server.listen(port, "127.0.0.1", () => console.log(`listening ${server.address().port}`))
process.on("SIGTERM", () => process.exit(0))
