#!/usr/bin/env node
// Velmora service double: a local stand-in for the cloud gaming service, for `make run` and
// the tests. It serves the real better-auth server under /api/auth and the real oRPC server
// under /rpc, keeps all state in memory and listens on loopback only.
//
//   node tests/service-double/server.mjs [--port N] [--host 127.0.0.1] [--find-delay-ms MS]
//        [--pair-delay-ms MS] [--price-per-minute DONG] [--time-scale X] [--initial-balance DONG]
//        [--min-balance DONG] [--client-origin ORIGIN] [--return-origin ORIGIN] [--pc-address IP]
//
// Port 0 picks a free port. When ready it prints exactly one line on standard output,
// "service-double listening on http://127.0.0.1:PORT"; everything else goes to standard error.
// SIGTERM and SIGINT close it. Each flag also has an environment variable (VELMORA_DOUBLE_PORT,
// VELMORA_DOUBLE_FIND_DELAY_MS, ...; see src/options.mjs); VELMORA_DOUBLE_AUTH_SECRET
// overrides the development auth secret.
//
// PC session (matching, per user): null -> "finding" (startFinding, needs the minimum
// balance) -> "waitingConfirm" after --find-delay-ms, with context.match.publicIP ->
// "pairing" (confirmWaiting {pin}) -> "using" after --pair-delay-ms, with
// context.using.{usingMinutes, usingBalance} growing by --time-scale service minutes per real
// minute at --price-per-minute -> "final" (stopUsing charges the balance). cancelFinding and
// cancelWaiting return to null. A negative delay stops that step from happening by itself.
//
// Payments: billing.submitDeposit answers checkoutUrl <origin>/checkout/<orderCode>; that
// page's "pay" credits the balance and sends the window to
// <return origin>/paymentReturn/<orderCode>; "cancel" marks the order CANCELLED.
//
// Control endpoint (POST, JSON object body, JSON answer; refused when an Origin header is
// present, so the client, which always sends one, cannot reach it):
//   /__control/reset                               all users, sessions and state; start-up settings
//   /__control/config   {findDelayMs?, pairDelayMs?, pricePerMinute?, timeScale?,
//                        initialBalance?, minBalance?, pcAddress?}   -> the settings now in force
//   /__control/balance  {email, balance}
//   /__control/matching {email, state: null|"finding"|..., publicIP?, usingMinutes?, pin?,
//                        enteredMsAgo?}            set the record; enteredMsAgo backdates it,
//                                                  publicIP null leaves context.match out
//   /__control/advance  {email, minutes?}          take the next timed step now; in "using",
//                                                  add `minutes` (default 1) of use
//   /__control/inspect  {email}                    -> {userId, balance, matching, pin, orders, todos}
//   /__control/orders   {email?}                   -> {orders}, newest first
//   /__control/fail     {procedure: "router.proc", times?, status?, code?, message?}
//                                                  the next `times` calls of it fail

import { createServer } from 'node:http'
import { RPCHandler } from '@orpc/server/node'
import { ORPCError, onError } from '@orpc/server'
import { toNodeHandler, fromNodeHeaders } from 'better-auth/node'
import { parseOptions, TUNABLE_KEYS } from './src/options.mjs'
import { AUTH_BASE_PATH, createAuth, createAuthDatabase } from './src/auth.mjs'
import { ServiceState } from './src/store.mjs'
import { createRouter } from './src/router.mjs'
import { handleCheckout } from './src/checkout.mjs'
import { createControl } from './src/control.mjs'
import { sendText } from './src/http.mjs'

function fail(message) {
  process.stderr.write(`service-double: ${message}\n`)
  process.exit(2)
}

let options
try {
  options = parseOptions(process.argv.slice(2), process.env)
} catch (error) {
  fail(error.message)
}

let app = null
const server = createServer((req, res) => {
  if (!app) return sendText(res, 503, 'Starting')
  app(req, res).catch((error) => {
    process.stderr.write(`service-double: ${error?.stack ?? error}\n`)
    if (!res.headersSent) sendText(res, 500, 'Internal Server Error')
    else res.destroy()
  })
})

server.on('error', (error) => fail(error.message))

server.listen(options.port, options.host, () => {
  const { port } = server.address()
  const host = options.host.includes(':') ? `[${options.host}]` : options.host
  // The auth library needs its own base URL, which is known only once the port is.
  const origin = `http://${host}:${port}`
  app = buildApp(origin)
  process.stdout.write(`service-double listening on ${origin}\n`)
})

function buildApp(origin) {
  const config = Object.fromEntries(TUNABLE_KEYS.map((key) => [key, options[key]]))
  const state = new ServiceState({ ...config })
  const db = createAuthDatabase()
  const auth = createAuth({ baseURL: origin, clientOrigin: options.clientOrigin, db, env: process.env })
  const authHandler = toNodeHandler(auth)
  const rpc = new RPCHandler(createRouter({ auth, state, checkoutUrl: (code) => `${origin}/checkout/${code}` }), {
    interceptors: [
      onError((error) => {
        // Expected refusals are answers, not faults; only the unexpected is worth a line.
        if (!(error instanceof ORPCError)) process.stderr.write(`service-double rpc: ${error?.stack ?? error}\n`)
      }),
    ],
  })
  const control = createControl({
    state,
    db,
    startConfig: config,
    resetAuth: () => {
      for (const table of Object.keys(db)) db[table] = []
    },
  })

  return async (req, res) => {
    const path = new URL(req.url, origin).pathname
    if (path === AUTH_BASE_PATH || path.startsWith(`${AUTH_BASE_PATH}/`)) return authHandler(req, res)
    if (path.startsWith('/rpc/')) {
      const { matched } = await rpc.handle(req, res, { prefix: '/rpc', context: { headers: fromNodeHeaders(req.headers) } })
      if (!matched) sendText(res, 404, 'Not Found')
      return
    }
    if (await control(req, res)) return
    if (await handleCheckout(req, res, { state, returnOrigin: options.returnOrigin })) return
    sendText(res, 404, 'Not Found')
  }
}

function shutdown() {
  server.close(() => process.exit(0))
  server.closeAllConnections()
}
process.on('SIGTERM', shutdown)
process.on('SIGINT', shutdown)
