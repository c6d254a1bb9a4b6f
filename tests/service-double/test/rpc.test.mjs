import assert from 'node:assert/strict'
import { ALL_PROCEDURES, withDouble } from './harness.mjs'

const { test } = withDouble()

const UNAUTHORIZED = '{"json":{"defined":false,"code":"UNAUTHORIZED","status":401,"message":"Unauthorized"}}'

test('every procedure refuses a caller without a session', async (t, double) => {
  const stranger = double.client()
  for (const [procedure, input] of ALL_PROCEDURES) {
    await t.test(procedure, async () => {
      const res = await stranger.rpc(procedure, input)
      assert.equal(res.status, 401)
      assert.equal(res.text, UNAUTHORIZED)
    })
  }
})

test('a bad session cookie counts as none', async (t, double) => {
  const forged = double.client()
  forged.cookies.set('better-auth.session_token', 'forged.value')
  const res = await forged.rpc('matching.getCurrent')
  assert.equal(res.status, 401)
  assert.equal(res.text, UNAUTHORIZED)
})

test('the RPC wire form: "{}" without input, {"json": input} with one', async (t, double) => {
  const player = double.client()
  await player.signUp('wire@velmora.test')

  const none = await player.request('/rpc/matching/getCurrent', { body: '{}' })
  assert.equal(none.status, 200)
  assert.match(none.headers.get('content-type'), /^application\/json/)
  assert.deepEqual(none.json, { json: null })

  const created = await player.request('/rpc/todo/create', { body: JSON.stringify({ json: { text: 'wire' } }) })
  assert.equal(created.status, 200)
  assert.equal(created.json.json.text, 'wire')
  assert.deepEqual((await player.call('todo.getAll')).map((t) => t.text), ['wire'])
})

test('input validation failures answer 400 BAD_REQUEST', async (t, double) => {
  const player = double.client()
  await player.signUp('input@velmora.test')
  await double.control('matching', { email: 'input@velmora.test', state: 'waitingConfirm' })
  const cases = [
    ['matching.confirmWaiting', { pin: '1234' }],
    ['matching.confirmWaiting', { pin: 999 }],
    ['matching.confirmWaiting', { pin: 10000 }],
    ['matching.confirmWaiting', { pin: 1234.5 }],
    ['matching.confirmWaiting', undefined],
    ['billing.submitDeposit', { amount: 0 }],
    ['billing.submitDeposit', { amount: -50000 }],
    ['billing.submitDeposit', { amount: '50000' }],
    ['billing.getLatestPaymentLink', {}],
    ['admin.netclientCreate', { name: 'n', mac: 'm', lanIP: 'l' }],
    ['todo.create', { text: '' }],
    ['todo.toggle', { id: 1 }],
  ]
  for (const [procedure, input] of cases) {
    await t.test(`${procedure} ${JSON.stringify(input)}`, async () => {
      const res = await player.rpc(procedure, input)
      assert.equal(res.status, 400)
      assert.equal(res.value.code, 'BAD_REQUEST')
    })
  }
  // None of the refused confirmations moved the session.
  assert.equal((await player.call('matching.getCurrent')).state, 'waitingConfirm')
})

test('an unknown procedure is a plain 404', async (t, double) => {
  const player = double.client()
  await player.signUp('lost@velmora.test')
  for (const path of ['/rpc/matching/nothing', '/rpc/nothing/getCurrent', '/rpc/matching']) {
    await t.test(path, async () => {
      const res = await player.request(path, { body: '{}' })
      assert.equal(res.status, 404)
      assert.equal(res.json, undefined)
    })
  }
})

test('an injected failure fails exactly the next calls of that procedure', async (t, double) => {
  const player = double.client()
  await player.signUp('flaky@velmora.test')
  await double.control('fail', { procedure: 'billing.billingAccount', times: 2, status: 502, code: 'BAD_GATEWAY', message: 'upstream down' })

  for (let i = 0; i < 2; i++) {
    const res = await player.rpc('billing.billingAccount')
    assert.equal(res.status, 502)
    assert.deepEqual(
      { code: res.value.code, status: res.value.status, message: res.value.message },
      { code: 'BAD_GATEWAY', status: 502, message: 'upstream down' },
    )
  }
  assert.equal((await player.rpc('matching.getCurrent')).status, 200)
  assert.equal((await player.rpc('billing.billingAccount')).status, 200)
})
