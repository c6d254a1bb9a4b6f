// Control endpoint for tests; see the top of server.mjs for the calls.

import { ORPCError } from '@orpc/server'
import { TUNABLE_KEYS, checkTunable } from './options.mjs'
import { HttpError, readJson, sendJson } from './http.mjs'

const PREFIX = '/__control/'

function requireEmail(body) {
  if (typeof body.email !== 'string' || body.email === '') throw new HttpError(400, 'email is required')
  return body.email
}

export function createControl({ state, db, resetAuth, startConfig }) {
  const findUser = (email) => {
    const user = db.user.find((u) => u.email === email.trim().toLowerCase())
    if (!user) throw new HttpError(404, `no user ${email}`)
    return user
  }
  const userOf = (body) => findUser(requireEmail(body))

  const calls = {
    reset() {
      resetAuth()
      state.reset()
      Object.assign(state.config, startConfig)
      return { ok: true }
    },
    config(body) {
      for (const [key, value] of Object.entries(body)) {
        if (!TUNABLE_KEYS.includes(key)) throw new HttpError(400, `${key} cannot be changed`)
        try {
          checkTunable(key, value)
        } catch (error) {
          throw new HttpError(400, error.message)
        }
      }
      Object.assign(state.config, body)
      return Object.fromEntries(TUNABLE_KEYS.map((key) => [key, state.config[key]]))
    },
    balance(body) {
      const user = userOf(body)
      if (typeof body.balance !== 'number' || !Number.isFinite(body.balance)) throw new HttpError(400, 'balance must be a number')
      state.account(user.id).balance = body.balance
      return { balance: body.balance }
    },
    matching(body) {
      const user = userOf(body)
      if (!('state' in body)) throw new HttpError(400, 'state is required (null to clear)')
      if (body.publicIP !== undefined && body.publicIP !== null && typeof body.publicIP !== 'string') throw new HttpError(400, 'publicIP must be a text or null')
      if (body.usingMinutes !== undefined && (typeof body.usingMinutes !== 'number' || !(body.usingMinutes >= 0))) throw new HttpError(400, 'usingMinutes must be a number of at least 0')
      if (body.enteredMsAgo !== undefined && (typeof body.enteredMsAgo !== 'number' || !(body.enteredMsAgo >= 0))) throw new HttpError(400, 'enteredMsAgo must be a number of at least 0')
      if (body.pin !== undefined && body.pin !== null && !Number.isInteger(body.pin)) throw new HttpError(400, 'pin must be an integer')
      try {
        state.setMatching(user.id, body)
      } catch (error) {
        throw new HttpError(400, error.message)
      }
      return { matching: state.currentMatching(user.id) }
    },
    advance(body) {
      const user = userOf(body)
      const minutes = body.minutes ?? 1
      if (typeof minutes !== 'number' || !(minutes >= 0)) throw new HttpError(400, 'minutes must be a number of at least 0')
      state.advanceMatching(user.id, minutes)
      return { matching: state.currentMatching(user.id) }
    },
    inspect(body) {
      const user = userOf(body)
      const account = state.account(user.id)
      return {
        userId: user.id,
        email: user.email,
        balance: account.balance,
        matching: state.currentMatching(user.id),
        pin: account.pin,
        orders: state.ordersOf(user.id),
        todos: account.todos,
      }
    },
    orders(body) {
      const userId = body.email === undefined ? undefined : userOf(body).id
      return { orders: state.ordersOf(userId) }
    },
    fail(body) {
      if (typeof body.procedure !== 'string' || !/^\w+\.\w+$/.test(body.procedure)) {
        throw new HttpError(400, 'procedure must be "router.procedure"')
      }
      const failure = {
        times: body.times ?? 1,
        status: body.status ?? 500,
        code: body.code ?? 'INTERNAL_SERVER_ERROR',
        message: body.message ?? 'Injected failure',
      }
      if (!Number.isInteger(failure.times) || !Number.isInteger(failure.status) || failure.status < 400 || failure.status > 599) {
        throw new HttpError(400, 'times must be an integer and status a failure status')
      }
      state.injectFailure(body.procedure, failure)
      return { ok: true }
    },
  }

  // Answers the request when its path is under the control prefix; returns false otherwise.
  return async function handleControl(req, res) {
    const path = new URL(req.url, 'http://double').pathname
    if (!path.startsWith(PREFIX)) return false
    try {
      // Every client sends an Origin header (the native one always does, browsers on
      // cross-site POSTs too): refusing them keeps the control calls to local test code.
      if (req.headers.origin !== undefined) throw new HttpError(403, 'control calls carry no Origin')
      if (req.method !== 'POST') throw new HttpError(405, 'control calls are POST')
      const call = Object.hasOwn(calls, path.slice(PREFIX.length)) ? calls[path.slice(PREFIX.length)] : undefined
      if (!call) throw new HttpError(404, `no control call ${path}`)
      sendJson(res, 200, call(await readJson(req)))
    } catch (error) {
      if (error instanceof HttpError) sendJson(res, error.status, { error: error.message })
      else if (error instanceof ORPCError) sendJson(res, error.status, { error: error.message, code: error.code })
      else throw error
    }
    return true
  }
}
