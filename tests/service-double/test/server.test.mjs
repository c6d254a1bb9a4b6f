import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { SERVER, startDouble } from './harness.mjs'

test('ready line, then a clean stop on SIGTERM and SIGINT', async (t) => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    await t.test(signal, async () => {
      const double = await startDouble()
      // Leaves a kept-alive connection open behind it.
      const player = double.client()
      await player.signUp('stop@velmora.test')
      double.child.kill(signal)
      const code = await new Promise((resolve) => double.child.on('exit', resolve))
      assert.equal(code, 0)
      assert.match(double.output().stdout, /^service-double listening on http:\/\/127\.0\.0\.1:\d+\n$/)
    })
  }
})

test('options that would leave loopback or make no sense are refused', () => {
  const cases = [
    ['--host', '0.0.0.0'],
    ['--host', '192.168.1.5'],
    ['--host', 'example.com'],
    ['--port', '70000'],
    ['--port', 'abc'],
    ['--price-per-minute', '-1'],
    ['--client-origin', 'velmora://localhost/path'],
    ['--pc-address', 'not-an-ip'],
    ['--no-such-flag', '1'],
    ['--port'],
  ]
  for (const args of cases) {
    const run = spawnSync(process.execPath, [SERVER, ...args], { encoding: 'utf8', timeout: 20000 })
    assert.equal(run.status, 2, `${args.join(' ')}: ${run.stderr}`)
    assert.equal(run.stdout, '')
  }
})

test('the client and return origins are configurable', async () => {
  const double = await startDouble(['--client-origin', 'velmora://test', '--return-origin', 'http://127.0.0.1:9'])
  try {
    const player = double.client({ sendOrigin: 'velmora://test' })
    await player.signUp('origin@velmora.test')
    const { checkoutUrl, orderCode } = await player.call('billing.submitDeposit', { amount: 1000 })
    const paid = await (await fetch(`${checkoutUrl}/pay`, { method: 'POST' })).text()
    assert.ok(paid.includes(`"http://127.0.0.1:9/paymentReturn/${orderCode}"`))
    assert.equal((await player.auth('/sign-out', {}, { headers: { origin: 'velmora://localhost' } })).status, 403)
    assert.equal((await player.auth('/sign-out', {})).status, 200)
  } finally {
    await double.stop()
  }
})

test('the control endpoint refuses what is not a local test call', async () => {
  const double = await startDouble()
  try {
    const cases = [
      [{ method: 'POST', headers: { origin: 'velmora://localhost' }, body: '{}' }, 403],
      [{ method: 'POST', headers: { origin: 'http://elsewhere.example', 'content-type': 'text/plain' }, body: '{}' }, 403],
      [{ method: 'GET' }, 405],
      [{ method: 'POST', body: '[1]' }, 400],
      [{ method: 'POST', body: 'not json' }, 400],
    ]
    for (const [init, status] of cases) {
      const res = await fetch(`${double.origin}/__control/reset`, init)
      assert.equal(res.status, status, JSON.stringify(init))
    }
    const unknown = await fetch(`${double.origin}/__control/toString`, { method: 'POST', body: '{}' })
    assert.equal(unknown.status, 404)
    const noUser = await fetch(`${double.origin}/__control/balance`, { method: 'POST', body: '{"email":"nobody@velmora.test","balance":1}' })
    assert.equal(noUser.status, 404)
  } finally {
    await double.stop()
  }
})
