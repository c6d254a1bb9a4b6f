import { betterAuth } from 'better-auth'
import { memoryAdapter } from 'better-auth/adapters/memory'

// This is a test double: a fixed development secret is acceptable, and an environment
// variable can override it. Never reuse this value for a real deployment.
const DEVELOPMENT_SECRET = 'velmora-service-double-development-secret-do-not-deploy-7f3a9c1e5b'

export const AUTH_BASE_PATH = '/api/auth'

export function createAuthDatabase() {
  return { user: [], session: [], account: [], verification: [] }
}

export function createAuth({ baseURL, clientOrigin, db, env }) {
  return betterAuth({
    baseURL,
    basePath: AUTH_BASE_PATH,
    secret: env.VELMORA_DOUBLE_AUTH_SECRET || DEVELOPMENT_SECRET,
    database: memoryAdapter(db),
    emailAndPassword: {
      enabled: true,
      autoSignIn: true,
      requireEmailVerification: false,
      // The client's sign-up and change-password forms accept six characters.
      minPasswordLength: 6,
    },
    trustedOrigins: [clientOrigin, baseURL],
    // Sessions live in the database alone, so a reset signs everybody out at once.
    session: { cookieCache: { enabled: false } },
    rateLimit: { enabled: false },
    telemetry: { enabled: false },
    advanced: {
      // Pinned: the library would switch the origin check off when NODE_ENV is "test".
      disableOriginCheck: false,
      useSecureCookies: false,
    },
    logger: {
      level: 'warn',
      disableColors: true,
      // Standard output carries only the readiness line.
      log: (level, message) => process.stderr.write(`[auth ${level}] ${message}\n`),
    },
  })
}
