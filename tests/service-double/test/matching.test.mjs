import assert from 'node:assert/strict'
import { withDouble } from './harness.mjs'

// Timed steps off: the tests drive them through the control endpoint.
const { test } = withDouble(['--find-delay-ms', '-1', '--pair-delay-ms', '-1', '--price-per-minute', '200', '--pc-address', '10.20.30.40'])

async function player(double, email, balance = 50000) {
  const client = double.client()
  await client.signUp(email)
  await double.control('balance', { email, balance })
  return client
}

test('a whole session: find, offer, pair with the PIN, use, stop and pay', async (t, double) => {
  const email = 'walk@velmora.test'
  const p = await player(double, email)
  const current = () => p.call('matching.getCurrent')

  assert.equal(await current(), null)
  assert.deepEqual(await p.call('matching.startFinding', {}), { state: 'finding', context: {} })
  assert.equal((await current()).state, 'finding')

  await double.control('advance', { email })
  assert.deepEqual(await current(), { state: 'waitingConfirm', context: { match: { publicIP: '10.20.30.40' } } })

  await p.call('matching.confirmWaiting', { pin: 4821 })
  assert.equal((await current()).state, 'pairing')
  assert.equal((await double.control('inspect', { email })).pin, 4821)

  await double.control('advance', { email })
  assert.deepEqual((await current()).context, {
    match: { publicIP: '10.20.30.40' },
    using: { usingMinutes: 0, usingBalance: 0 },
  })
  await double.control('advance', { email, minutes: 30 })
  await double.control('advance', { email, minutes: 15 })
  assert.deepEqual((await current()).context.using, { usingMinutes: 45, usingBalance: 9000 })
  // Using a PC does not touch the balance until the session ends.
  assert.deepEqual(await p.call('billing.billingAccount'), { balance: 50000 })

  await p.call('matching.stopUsing', {})
  const final = await current()
  assert.equal(final.state, 'final')
  // No `using` member once charged: the client subtracts it from the balance it shows.
  assert.equal(final.context.using, undefined)
  assert.deepEqual(await p.call('billing.billingAccount'), { balance: 41000 })

  // A new session can start from "final".
  assert.equal((await p.call('matching.startFinding', {})).state, 'finding')
})

test('timed steps follow the configured delays and time scale', async (t, double) => {
  const email = 'clock@velmora.test'
  const p = await player(double, email)
  // Every case is at least 15 s from the next step, so a slow machine's read lands in the same one.
  await double.control('config', { findDelayMs: 60000, pairDelayMs: 60000, timeScale: 2 })
  const cases = [
    // set state, entered how long ago, expected state and usage
    { state: 'finding', ago: 30000, expect: 'finding' },
    { state: 'finding', ago: 90000, expect: 'waitingConfirm' },
    { state: 'waitingConfirm', ago: 600000, expect: 'waitingConfirm' },
    { state: 'pairing', ago: 30000, expect: 'pairing' },
    // Use starts when pairing ends (75 s ago): at 2x that is 2.5 service minutes, 2 whole ones.
    { state: 'pairing', ago: 135000, expect: 'using', using: { usingMinutes: 2, usingBalance: 400 } },
    { state: 'using', ago: 5415000, expect: 'using', using: { usingMinutes: 180, usingBalance: 36000 } },
  ]
  for (const c of cases) {
    await t.test(`${c.state} entered ${c.ago} ms ago`, async () => {
      await double.control('matching', { email, state: c.state, enteredMsAgo: c.ago })
      const record = await p.call('matching.getCurrent')
      assert.equal(record.state, c.expect)
      assert.deepEqual(record.context.using, c.using)
    })
  }
})

test('the control endpoint sets the odd records the pages must cope with', async (t, double) => {
  const email = 'odd@velmora.test'
  const p = await player(double, email)
  const cases = [
    [{ state: 'waitingConfirm', publicIP: null }, { state: 'waitingConfirm', context: {} }],
    [{ state: 'waitingConfirm', publicIP: '' }, { state: 'waitingConfirm', context: { match: { publicIP: '' } } }],
    [{ state: 'using', publicIP: null, usingMinutes: 61 }, { state: 'using', context: { using: { usingMinutes: 61, usingBalance: 12200 } } }],
    [{ state: null }, null],
  ]
  for (const [set, expected] of cases) {
    await double.control('matching', { email, ...set })
    assert.deepEqual(await p.call('matching.getCurrent'), expected, JSON.stringify(set))
  }
})

test('a delay of 0 offers a PC at the next read', async (t, double) => {
  const p = await player(double, 'quick@velmora.test')
  await double.control('config', { findDelayMs: 0, pairDelayMs: 0 })
  await p.call('matching.startFinding', {})
  assert.equal((await p.call('matching.getCurrent')).state, 'waitingConfirm')
  assert.equal((await p.call('matching.confirmWaiting', { pin: 1000 })).state, 'using')
})

test('moves that do not fit the state are refused and change nothing', async (t, double) => {
  const email = 'rules@velmora.test'
  const p = await player(double, email)
  const cases = [
    // state, procedure, input, expected state afterwards (undefined: refused with CONFLICT)
    [null, 'matching.cancelFinding', {}],
    [null, 'matching.confirmWaiting', { pin: 1234 }],
    [null, 'matching.cancelWaiting', {}],
    [null, 'matching.stopUsing', {}],
    ['finding', 'matching.startFinding', {}],
    ['finding', 'matching.confirmWaiting', { pin: 1234 }],
    ['finding', 'matching.cancelWaiting', {}],
    ['finding', 'matching.cancelFinding', {}, null],
    ['waitingConfirm', 'matching.startFinding', {}],
    ['waitingConfirm', 'matching.stopUsing', {}],
    ['waitingConfirm', 'matching.cancelWaiting', {}, null],
    ['waitingConfirm', 'matching.cancelFinding', {}, null],
    ['pairing', 'matching.confirmWaiting', { pin: 1234 }],
    ['pairing', 'matching.cancelFinding', {}],
    ['pairing', 'matching.stopUsing', {}],
    ['pairing', 'matching.cancelWaiting', {}, null],
    ['using', 'matching.startFinding', {}],
    ['using', 'matching.cancelWaiting', {}],
    ['using', 'matching.cancelFinding', {}],
    ['using', 'matching.confirmWaiting', { pin: 1234 }],
    ['final', 'matching.stopUsing', {}],
    ['final', 'matching.confirmWaiting', { pin: 1234 }],
    ['final', 'matching.startFinding', {}, 'finding'],
  ]
  for (const [state, procedure, input, after] of cases) {
    await t.test(`${procedure} in ${state}`, async () => {
      await double.control('matching', { email, state })
      const res = await p.rpc(procedure, input)
      const now = await p.call('matching.getCurrent')
      if (after === undefined) {
        assert.equal(res.status, 409)
        assert.equal(res.value.code, 'CONFLICT')
        assert.equal(now?.state ?? null, state)
      } else {
        assert.equal(res.status, 200, res.text)
        assert.equal(now?.state ?? null, after)
      }
    })
  }
})

test('finding needs the minimum balance', async (t, double) => {
  const email = 'poor@velmora.test'
  const p = await player(double, email, 9999)
  const refused = await p.rpc('matching.startFinding', {})
  assert.equal(refused.status, 402)
  assert.equal(refused.value.code, 'INSUFFICIENT_BALANCE')
  assert.equal(await p.call('matching.getCurrent'), null)

  await double.control('balance', { email, balance: 10000 })
  assert.equal((await p.call('matching.startFinding', {})).state, 'finding')
})

test('each player has a session of their own', async (t, double) => {
  const a = await player(double, 'a@velmora.test')
  const b = await player(double, 'b@velmora.test')
  await a.call('matching.startFinding', {})
  assert.equal(await b.call('matching.getCurrent'), null)
  await double.control('matching', { email: 'b@velmora.test', state: 'using', usingMinutes: 10 })
  assert.equal((await a.call('matching.getCurrent')).state, 'finding')
  await b.call('matching.stopUsing', {})
  assert.deepEqual(await a.call('billing.billingAccount'), { balance: 50000 })
  assert.deepEqual(await b.call('billing.billingAccount'), { balance: 48000 })
})
