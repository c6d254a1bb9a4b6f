// The payment provider's checkout page, as the double plays it: the client's window is sent
// here, and "pay" or "cancel" settles the order and sends the window to the client's return
// route. The page is reached without the session cookie (that lives in the client's native
// jar, not in the web view), so the order code alone identifies the order.

import { drain, escapeHtml, sendText } from './http.mjs'

const CHECKOUT_PATH = /^\/checkout\/(\d{1,20})(?:\/(pay|cancel))?$/

const amountFormat = new Intl.NumberFormat('vi-VN', { style: 'currency', currency: 'VND' })

function page(title, body) {
  return `<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><meta name="viewport" content="width=device-width"><title>${escapeHtml(title)}</title>
<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto;padding:0 1rem}button{font-size:1rem;padding:.5rem 1.5rem;margin:.25rem}</style>
</head>
<body>
${body}
</body>
</html>
`
}

export function returnUrl(returnOrigin, orderCode) {
  return `${returnOrigin}/paymentReturn/${encodeURIComponent(orderCode)}`
}

// Answers the request when it is one of the checkout paths; returns false otherwise.
export async function handleCheckout(req, res, { state, returnOrigin }) {
  const found = CHECKOUT_PATH.exec(new URL(req.url, 'http://double').pathname)
  if (!found) return false
  const [, code, action] = found
  const order = state.order(undefined, code)
  if (!order) {
    await drain(req)
    sendText(res, 404, page('Unknown order', '<h1>Unknown order</h1>'), 'text/html; charset=utf-8')
    return true
  }

  if (!action) {
    if (req.method !== 'GET') return methodNotAllowed(req, res, 'GET')
    const settled = order.status !== 'PENDING'
    sendText(
      res,
      200,
      page(
        'Velmora test checkout',
        `<h1>Test checkout</h1>
<p>Order <b id="order-code">${escapeHtml(order.orderCode)}</b></p>
<p>Amount <b id="amount">${escapeHtml(amountFormat.format(order.amount))}</b></p>
<p>Status <b id="status">${escapeHtml(order.status)}</b></p>
<form method="post" action="/checkout/${escapeHtml(code)}/pay"><button id="pay" type="submit"${settled ? ' disabled' : ''}>pay</button></form>
<form method="post" action="/checkout/${escapeHtml(code)}/cancel"><button id="cancel" type="submit"${settled ? ' disabled' : ''}>cancel</button></form>`,
      ),
      'text/html; charset=utf-8',
    )
    return true
  }

  if (req.method !== 'POST') return methodNotAllowed(req, res, 'POST')
  await drain(req)
  state.settleOrder(code, action === 'pay')
  const target = returnUrl(returnOrigin, code)
  // A script navigation rather than a redirect status: web views differ on following an
  // HTTP redirect into an application's own scheme; the link is there for the rest.
  sendText(
    res,
    200,
    page(
      'Returning to Velmora',
      `<p>Returning to <a id="return" href="${escapeHtml(target)}">Velmora</a>…</p>
<script>location.replace(${JSON.stringify(target).replace(/</g, '\\u003c')})</script>`,
    ),
    'text/html; charset=utf-8',
  )
  return true
}

async function methodNotAllowed(req, res, allowed) {
  await drain(req)
  res.setHeader('allow', allowed)
  sendText(res, 405, 'Method Not Allowed')
  return true
}
