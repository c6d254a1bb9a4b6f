// Start-up options: a flag wins over its environment variable, which wins over the default.

import { isIP } from 'node:net'

const NUMBER_OPTIONS = [
  // flag, environment variable, key, default
  ['--port', 'VELMORA_DOUBLE_PORT', 'port', 8787],
  ['--find-delay-ms', 'VELMORA_DOUBLE_FIND_DELAY_MS', 'findDelayMs', 3000],
  ['--pair-delay-ms', 'VELMORA_DOUBLE_PAIR_DELAY_MS', 'pairDelayMs', 3000],
  ['--price-per-minute', 'VELMORA_DOUBLE_PRICE_PER_MINUTE', 'pricePerMinute', 10000 / 60],
  ['--time-scale', 'VELMORA_DOUBLE_TIME_SCALE', 'timeScale', 1],
  ['--initial-balance', 'VELMORA_DOUBLE_INITIAL_BALANCE', 'initialBalance', 0],
  ['--min-balance', 'VELMORA_DOUBLE_MIN_BALANCE', 'minBalance', 10000],
]

const TEXT_OPTIONS = [
  ['--host', 'VELMORA_DOUBLE_HOST', 'host', '127.0.0.1'],
  ['--client-origin', 'VELMORA_DOUBLE_CLIENT_ORIGIN', 'clientOrigin', 'velmora://localhost'],
  ['--return-origin', 'VELMORA_DOUBLE_RETURN_ORIGIN', 'returnOrigin', ''],
  ['--pc-address', 'VELMORA_DOUBLE_PC_ADDRESS', 'pcAddress', '127.0.0.1'],
]

// The tunable timings and prices; the control endpoint may change exactly these at run time.
export const TUNABLE_KEYS = ['findDelayMs', 'pairDelayMs', 'pricePerMinute', 'timeScale', 'initialBalance', 'minBalance', 'pcAddress']

export function isLoopbackHost(host) {
  if (isIP(host) === 4) return host.startsWith('127.')
  return host === '::1'
}

export function checkTunable(key, value) {
  if (key === 'pcAddress') {
    if (typeof value !== 'string' || isIP(value) === 0) throw new Error(`${key} must be an IP address`)
    return
  }
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error(`${key} must be a finite number`)
  // A negative delay switches the automatic step off; the control endpoint then drives it.
  if ((key === 'pricePerMinute' || key === 'timeScale' || key === 'minBalance') && value < 0) {
    throw new Error(`${key} must not be negative`)
  }
}

export function parseOptions(argv, env) {
  const options = {}
  for (const [, variable, key, fallback] of NUMBER_OPTIONS) {
    options[key] = env[variable] !== undefined && env[variable] !== '' ? Number(env[variable]) : fallback
  }
  for (const [, variable, key, fallback] of TEXT_OPTIONS) {
    options[key] = env[variable] || fallback
  }
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]
    const eq = arg.indexOf('=')
    const flag = eq >= 0 ? arg.slice(0, eq) : arg
    const number = NUMBER_OPTIONS.find((o) => o[0] === flag)
    const text = TEXT_OPTIONS.find((o) => o[0] === flag)
    if (!number && !text) throw new Error(`unknown option ${arg}`)
    let value
    if (eq >= 0) value = arg.slice(eq + 1)
    else if (i + 1 < argv.length) value = argv[++i]
    else throw new Error(`option ${flag} needs a value`)
    options[(number ?? text)[2]] = number ? Number(value) : value
  }
  options.returnOrigin ||= options.clientOrigin

  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) {
    throw new Error('port must be an integer from 0 to 65535')
  }
  if (!isLoopbackHost(options.host)) throw new Error('host must be a loopback address')
  for (const key of TUNABLE_KEYS) checkTunable(key, options[key])
  for (const key of ['clientOrigin', 'returnOrigin']) {
    // Origins only: a path here would end up in the trusted-origin list and in redirects.
    if (!/^[a-z][a-z0-9+.-]*:\/\/[^/?#\s]+$/i.test(options[key])) throw new Error(`${key} must be an origin such as velmora://localhost`)
  }
  return options
}
