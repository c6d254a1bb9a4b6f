import assert from 'node:assert/strict'
import { withDouble } from './harness.mjs'

const { test } = withDouble()

test('sign-up opens a session at once, with a six-character password', async (t, double) => {
  const player = double.client()
  await player.signUp('new@velmora.test', 'abc123', 'New Player')
  const session = await player.request('/api/auth/get-session', { method: 'GET' })
  assert.equal(session.status, 200)
  assert.equal(session.json.user.email, 'new@velmora.test')
  assert.equal(session.json.user.name, 'New Player')
  // The same cookie opens the RPC side.
  assert.equal((await player.rpc('billing.billingAccount')).status, 200)
})

test('get-session without a cookie answers null', async (t, double) => {
  const res = await double.client().request('/api/auth/get-session', { method: 'GET' })
  assert.equal(res.status, 200)
  assert.equal(res.json, null)
})

test('sign-in with callbackURL "/" answers a redirect to "/"', async (t, double) => {
  await double.client().signUp('in@velmora.test', 'secret1')
  const player = double.client()
  const res = await player.auth('/sign-in/email', { email: 'in@velmora.test', password: 'secret1', callbackURL: '/' })
  assert.equal(res.status, 200)
  assert.equal(res.json.redirect, true)
  assert.equal(res.json.url, '/')
  assert.equal((await player.rpc('matching.getCurrent')).status, 200)

  const wrong = await double.client().auth('/sign-in/email', { email: 'in@velmora.test', password: 'secret2', callbackURL: '/' })
  assert.equal(wrong.status, 401)
})

test('a cookie-carrying sign-out is admitted only from a trusted origin', async (t, double) => {
  const cases = [
    { origin: null, status: 403, code: 'MISSING_OR_NULL_ORIGIN' },
    { origin: 'https://elsewhere.example', status: 403, code: 'INVALID_ORIGIN' },
    { origin: 'velmora://other', status: 403, code: 'INVALID_ORIGIN' },
    { origin: 'velmora://localhost', status: 200 },
    { origin: 'self', status: 200 },
  ]
  for (const [i, c] of cases.entries()) {
    await t.test(`Origin ${c.origin}`, async () => {
      const player = double.client()
      await player.signUp(`out${i}@velmora.test`)
      const origin = c.origin === 'self' ? double.origin : c.origin
      const res = await player.auth('/sign-out', {}, { headers: { origin } })
      assert.equal(res.status, c.status, res.text)
      if (c.code) assert.equal(res.json.code, c.code)
      // Refused: still signed in. Admitted: the session is gone on the RPC side too.
      assert.equal((await player.rpc('matching.getCurrent')).status, c.status === 200 ? 401 : 200)
    })
  }
})

test('change-password replaces the password and needs the trusted origin', async (t, double) => {
  const player = double.client()
  await player.signUp('pw@velmora.test', 'OldPass1')
  const body = { currentPassword: 'OldPass1', newPassword: 'NewPass2' }

  const bare = await player.auth('/change-password', body, { headers: { origin: null } })
  assert.equal(bare.status, 403)
  assert.equal(bare.json.code, 'MISSING_OR_NULL_ORIGIN')

  const wrongCurrent = await player.auth('/change-password', { ...body, currentPassword: 'Nope1234' })
  assert.notEqual(wrongCurrent.status, 200)

  const changed = await player.auth('/change-password', body)
  assert.equal(changed.status, 200, changed.text)

  const signIn = (password) =>
    double.client().auth('/sign-in/email', { email: 'pw@velmora.test', password, callbackURL: '/' })
  assert.equal((await signIn('OldPass1')).status, 401)
  assert.equal((await signIn('NewPass2')).status, 200)
})

test('reset signs everybody out and forgets the accounts', async (t, double) => {
  const player = double.client()
  await player.signUp('gone@velmora.test', 'secret1')
  await double.control('reset')
  assert.equal((await player.rpc('matching.getCurrent')).status, 401)
  const again = await double.client().auth('/sign-in/email', { email: 'gone@velmora.test', password: 'secret1' })
  assert.equal(again.status, 401)
})
