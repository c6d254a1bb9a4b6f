import assert from 'node:assert/strict'
import { withDouble } from './harness.mjs'

const { test } = withDouble(['--initial-balance', '5000'])

// What the client's window does on the checkout page: load it, then press a button.
async function press(url, button) {
  const page = await fetch(url)
  const html = await page.text()
  const form = new RegExp(`<form method="post" action="([^"]+)"><button id="${button}" type="submit">`).exec(html)
  assert.ok(form, `no enabled ${button} button on ${url}`)
  const res = await fetch(new URL(form[1], url), { method: 'POST' })
  return { status: res.status, html: await res.text() }
}

async function deposit(double, email, amount) {
  const p = double.client()
  await p.signUp(email)
  const { checkoutUrl, orderCode } = await p.call('billing.submitDeposit', { amount })
  return { p, checkoutUrl, orderCode }
}

test('deposit, pay on the checkout page, return to the client, PAID', async (t, double) => {
  const { p, checkoutUrl, orderCode } = await deposit(double, 'pay@velmora.test', 200000)
  assert.equal(checkoutUrl, `${double.origin}/checkout/${orderCode}`)
  assert.deepEqual(await p.call('billing.getLatestPaymentLink', { orderCode }), { orderCode, amount: 200000, status: 'PENDING' })

  const paid = await press(checkoutUrl, 'pay')
  assert.equal(paid.status, 200)
  assert.ok(paid.html.includes(`location.replace("velmora://localhost/paymentReturn/${orderCode}")`), paid.html)

  assert.equal((await p.call('billing.getLatestPaymentLink', { orderCode })).status, 'PAID')
  assert.deepEqual(await p.call('billing.updateLatestBillingAccount'), { balance: 205000 })
  assert.deepEqual(await p.call('billing.billingAccount'), { balance: 205000 })

  // A settled order offers no buttons, and a replayed press credits nothing.
  await assert.rejects(press(checkoutUrl, 'pay'))
  await fetch(`${checkoutUrl}/pay`, { method: 'POST' })
  await fetch(`${checkoutUrl}/cancel`, { method: 'POST' })
  assert.equal((await p.call('billing.getLatestPaymentLink', { orderCode })).status, 'PAID')
  assert.deepEqual(await p.call('billing.billingAccount'), { balance: 205000 })

  const [last] = (await double.control('orders', { email: 'pay@velmora.test' })).orders
  assert.equal(last.orderCode, orderCode)
  assert.equal(last.status, 'PAID')
})

test('cancel on the checkout page returns unpaid', async (t, double) => {
  const { p, checkoutUrl, orderCode } = await deposit(double, 'cancel@velmora.test', 50000)
  const cancelled = await press(checkoutUrl, 'cancel')
  assert.ok(cancelled.html.includes(`velmora://localhost/paymentReturn/${orderCode}`))
  assert.equal((await p.call('billing.getLatestPaymentLink', { orderCode })).status, 'CANCELLED')
  assert.deepEqual(await p.call('billing.billingAccount'), { balance: 5000 })
})

test('orders are private and order codes unique', async (t, double) => {
  const first = await deposit(double, 'one@velmora.test', 50000)
  const second = await deposit(double, 'two@velmora.test', 50000)
  assert.notEqual(first.orderCode, second.orderCode)
  for (const orderCode of [second.orderCode, '999999999']) {
    const res = await first.p.rpc('billing.getLatestPaymentLink', { orderCode })
    assert.equal(res.status, 404)
    assert.equal(res.value.code, 'NOT_FOUND')
  }
})

test('checkout paths that name no order', async (t, double) => {
  const cases = [
    ['GET', '/checkout/999999'],
    ['POST', '/checkout/999999/pay'],
    ['GET', '/checkout/%3Cscript%3E'],
    ['GET', '/checkout/'],
  ]
  for (const [method, path] of cases) {
    const res = await fetch(`${double.origin}${path}`, { method })
    assert.equal(res.status, 404, `${method} ${path}`)
    assert.ok(!(await res.text()).includes('<script>'))
  }
})
