// Starts the double as a child process on a free port and talks to it over HTTP the way the
// client's native layer does: one cookie jar per client, Origin set explicitly.

import { spawn } from 'node:child_process'
import { once } from 'node:events'
import { after, before, test } from 'node:test'
import { fileURLToPath } from 'node:url'

export const SERVER = fileURLToPath(new URL('../server.mjs', import.meta.url))
export const CLIENT_ORIGIN = 'velmora://localhost'
const READY = /^service-double listening on (http:\/\/127\.0\.0\.1:\d+)$/

export async function startDouble(args = []) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
  let stdout = ''
  let stderr = ''
  child.stderr.on('data', (chunk) => (stderr += chunk))
  const origin = await new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      stdout += chunk
      const line = stdout.split('\n')[0]
      if (stdout.includes('\n')) {
        const found = READY.exec(line)
        found ? resolve(found[1]) : reject(new Error(`unexpected first line: ${line}`))
      }
    })
    child.on('exit', (code) => reject(new Error(`double exited with ${code}: ${stderr}`)))
  })
  return {
    origin,
    child,
    output: () => ({ stdout, stderr }),
    async stop() {
      if (child.exitCode !== null) return child.exitCode
      child.kill('SIGTERM')
      const [code] = await once(child, 'exit')
      return code
    },
    control: (call, body = {}) => control(origin, call, body),
    client: (options) => new Client(origin, options),
  }
}

// One double per test file; every test starts from a reset (a hook would also run before
// each subtest and wipe what the test set up).
export function withDouble(args = []) {
  let double
  before(async () => (double = await startDouble(args)))
  after(() => double.stop())
  return {
    test: (name, fn) =>
      test(name, async (t) => {
        await double.control('reset')
        return fn(t, double)
      }),
  }
}

export async function control(origin, call, body = {}) {
  const res = await fetch(`${origin}/__control/${call}`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  })
  const value = await res.json()
  if (!res.ok) throw new Error(`control ${call}: ${res.status} ${JSON.stringify(value)}`)
  return value
}

export class Client {
  constructor(origin, { sendOrigin = CLIENT_ORIGIN } = {}) {
    this.origin = origin
    this.sendOrigin = sendOrigin
    this.cookies = new Map()
  }

  async request(path, { method = 'POST', body, headers = {} } = {}) {
    const all = { ...headers }
    if (body !== undefined) all['content-type'] = 'application/json'
    if (this.sendOrigin && !('origin' in all)) all.origin = this.sendOrigin
    if (all.origin === null) delete all.origin
    if (this.cookies.size) all.cookie = [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ')
    const res = await fetch(`${this.origin}${path}`, {
      method,
      headers: all,
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    })
    for (const line of res.headers.getSetCookie()) {
      const [pair, ...attrs] = line.split(';')
      const eq = pair.indexOf('=')
      const name = pair.slice(0, eq).trim()
      const value = pair.slice(eq + 1).trim()
      const expired = attrs.some((a) => /^\s*max-age=0\s*$/i.test(a))
      if (value === '' || expired) this.cookies.delete(name)
      else this.cookies.set(name, value)
    }
    const text = await res.text()
    let json
    try {
      json = text === '' ? undefined : JSON.parse(text)
    } catch {
      json = undefined
    }
    return { status: res.status, headers: res.headers, text, json }
  }

  auth(endpoint, body, options = {}) {
    return this.request(`/api/auth${endpoint}`, { body, ...options })
  }

  // The RPC wire form the client's link sends: {"json": input}, or "{}" without input.
  async rpc(procedure, input) {
    const res = await this.request(`/rpc/${procedure.replace('.', '/')}`, {
      body: input === undefined ? '{}' : JSON.stringify({ json: input }),
    })
    return { ...res, value: res.json?.json }
  }

  // Calls a procedure and fails loudly unless it succeeds.
  async call(procedure, input) {
    const res = await this.rpc(procedure, input)
    if (res.status !== 200) throw new Error(`${procedure}: ${res.status} ${res.text}`)
    return res.value
  }

  async signUp(email, password = 'secret1', name = 'Player') {
    const res = await this.auth('/sign-up/email', { email, password, name })
    if (res.status !== 200) throw new Error(`sign-up ${email}: ${res.status} ${res.text}`)
    return res.json
  }
}

export const ALL_PROCEDURES = [
  ['matching.getCurrent', undefined],
  ['matching.startFinding', {}],
  ['matching.cancelFinding', {}],
  ['matching.confirmWaiting', { pin: 1234 }],
  ['matching.cancelWaiting', {}],
  ['matching.stopUsing', {}],
  ['billing.billingAccount', undefined],
  ['billing.updateLatestBillingAccount', undefined],
  ['billing.submitDeposit', { amount: 50000 }],
  ['billing.getLatestPaymentLink', { orderCode: '100001' }],
  ['admin.netclientList', undefined],
  ['admin.netclientCreate', { name: 'n', mac: 'm', lanIP: 'l', publicIP: 'p', enable: true }],
  ['todo.getAll', undefined],
  ['todo.create', { text: 'x' }],
  ['todo.toggle', { id: 1, completed: true }],
  ['todo.delete', { id: 1 }],
]
