// The double's service state, all in memory: per-user accounts (balance, PC session, orders,
// to-do items) and the shared net-client list.
//
// Timed steps of the PC session (an offer after finding, the start of use after pairing) are
// worked out when the record is read, from the time the state was entered, so no timers run
// and a test can move the clock by control calls instead of sleeping.

import { ORPCError } from '@orpc/server'

export const MATCHING_STATES = ['finding', 'waitingConfirm', 'pairing', 'using', 'final']

function conflict(message, state) {
  return new ORPCError('CONFLICT', { message, data: { state } })
}

export class ServiceState {
  constructor(config) {
    this.config = config
    this.now = () => Date.now()
    this.nextOrderCode = 100001
    this.reset()
  }

  reset() {
    this.accounts = new Map()
    this.orders = new Map()
    this.netclients = []
    this.failures = new Map()
    this.nextTodoId = 1
  }

  account(userId) {
    let account = this.accounts.get(userId)
    if (!account) {
      account = { balance: this.config.initialBalance, matching: null, pin: null, orderCodes: [], todos: [] }
      this.accounts.set(userId, account)
    }
    return account
  }

  // PC session

  #settle(account) {
    const m = account.matching
    if (!m) return
    const { findDelayMs, pairDelayMs } = this.config
    const now = this.now()
    if (m.state === 'finding' && findDelayMs >= 0 && now - m.since >= findDelayMs) {
      this.#offer(account, m.since + findDelayMs)
    }
    if (m.state === 'pairing' && pairDelayMs >= 0 && now - m.since >= pairDelayMs) {
      this.#startUsing(account, m.since + pairDelayMs)
    }
  }

  #offer(account, at) {
    account.matching = { state: 'waitingConfirm', since: at, publicIP: this.config.pcAddress }
  }

  #startUsing(account, at) {
    account.matching = { ...account.matching, state: 'using', since: at, extraMinutes: 0 }
  }

  #usage(m) {
    const elapsed = Math.max(0, this.now() - m.since)
    const usingMinutes = Math.floor(m.extraMinutes + (elapsed * this.config.timeScale) / 60000)
    return { usingMinutes, usingBalance: Math.round(usingMinutes * this.config.pricePerMinute) }
  }

  currentMatching(userId) {
    const account = this.account(userId)
    this.#settle(account)
    const m = account.matching
    if (!m) return null
    const context = {}
    if (m.publicIP !== undefined) context.match = { publicIP: m.publicIP }
    if (m.state === 'using') context.using = this.#usage(m)
    // The ended session's figures stay readable, but not under `using`: the balance has
    // already been charged, and the client subtracts `using.usingBalance` from it.
    if (m.state === 'final') context.bill = m.bill
    return { state: m.state, context }
  }

  #expect(account, states, message) {
    this.#settle(account)
    const state = account.matching?.state ?? null
    if (!states.includes(state)) throw conflict(message, state)
  }

  startFinding(userId) {
    const account = this.account(userId)
    this.#expect(account, [null, 'final'], 'A PC session is already under way')
    if (account.balance < this.config.minBalance) {
      throw new ORPCError('INSUFFICIENT_BALANCE', {
        status: 402,
        message: `The balance must be at least ${this.config.minBalance}`,
        data: { balance: account.balance, minBalance: this.config.minBalance },
      })
    }
    account.matching = { state: 'finding', since: this.now() }
    account.pin = null
  }

  cancelFinding(userId) {
    const account = this.account(userId)
    // An offer may arrive between the player's last read and the press.
    this.#expect(account, ['finding', 'waitingConfirm'], 'No PC search to cancel')
    account.matching = null
  }

  confirmWaiting(userId, pin) {
    const account = this.account(userId)
    this.#expect(account, ['waitingConfirm'], 'No PC is waiting for confirmation')
    account.pin = pin
    account.matching = { ...account.matching, state: 'pairing', since: this.now() }
  }

  cancelWaiting(userId) {
    const account = this.account(userId)
    this.#expect(account, ['waitingConfirm', 'pairing'], 'No offered PC to cancel')
    account.matching = null
  }

  stopUsing(userId) {
    const account = this.account(userId)
    this.#expect(account, ['using'], 'No PC in use')
    const bill = this.#usage(account.matching)
    account.balance -= bill.usingBalance
    account.matching = { state: 'final', since: this.now(), publicIP: account.matching.publicIP, bill }
    return bill
  }

  // Control-side moves: put the record into any state, or take the next timed step now.

  // `enteredMsAgo` backdates the state, so a test can see the timed steps without waiting.
  setMatching(userId, { state, publicIP, usingMinutes, pin, enteredMsAgo = 0 }) {
    const account = this.account(userId)
    if (pin !== undefined) account.pin = pin
    if (state === null) {
      account.matching = null
      return
    }
    if (!MATCHING_STATES.includes(state)) throw new Error(`unknown state ${state}`)
    const m = { state, since: this.now() - enteredMsAgo }
    // A null address leaves `match` out, as a record without an offered PC would.
    if (state !== 'finding' && publicIP !== null) m.publicIP = publicIP ?? this.config.pcAddress
    if (state === 'using') m.extraMinutes = usingMinutes ?? 0
    if (state === 'final') m.bill = { usingMinutes: usingMinutes ?? 0, usingBalance: 0 }
    account.matching = m
  }

  advanceMatching(userId, minutes = 1) {
    const account = this.account(userId)
    this.#settle(account)
    const m = account.matching
    const now = this.now()
    if (m?.state === 'finding') this.#offer(account, now)
    else if (m?.state === 'pairing') this.#startUsing(account, now)
    else if (m?.state === 'using') m.extraMinutes += minutes
    else throw conflict('Nothing to advance: the session waits for the player', m?.state ?? null)
  }

  // Billing

  submitDeposit(userId, amount) {
    const code = String(this.nextOrderCode++)
    const order = { orderCode: code, userId, amount, status: 'PENDING', createdAt: new Date(this.now()).toISOString() }
    this.orders.set(code, order)
    this.account(userId).orderCodes.push(code)
    return order
  }

  order(userId, orderCode) {
    const order = this.orders.get(orderCode)
    // Another player's order is as unknown as a made-up code.
    if (!order || (userId !== undefined && order.userId !== userId)) return null
    return order
  }

  // Settles a pending order once; later presses leave it as it is.
  settleOrder(orderCode, paid) {
    const order = this.orders.get(orderCode)
    if (!order) return null
    if (order.status === 'PENDING') {
      order.status = paid ? 'PAID' : 'CANCELLED'
      order.settledAt = new Date(this.now()).toISOString()
      if (paid) this.account(order.userId).balance += order.amount
    }
    return order
  }

  ordersOf(userId) {
    const codes = userId === undefined ? [...this.orders.keys()] : this.account(userId).orderCodes
    return codes.map((code) => this.orders.get(code)).reverse()
  }

  // Net clients, shared by all users

  saveNetclient(record) {
    // The client edits through the same call as it creates: a record whose MAC or name is
    // already known replaces that one (MAC first, since the name is the likelier edit).
    const known = (key) => (record[key] === '' ? -1 : this.netclients.findIndex((n) => n[key] === record[key]))
    let index = known('mac')
    if (index < 0) index = known('name')
    const stored = { name: record.name, mac: record.mac, lanIP: record.lanIP, enable: record.enable }
    if (record.publicIP !== undefined) stored.publicIP = record.publicIP
    if (index >= 0) this.netclients[index] = stored
    else this.netclients.push(stored)
    return stored
  }

  // To-do items, per user

  todos(userId) {
    return this.account(userId).todos
  }

  createTodo(userId, text) {
    const todo = { id: this.nextTodoId++, text, completed: false }
    this.todos(userId).push(todo)
    return todo
  }

  #todo(userId, id) {
    const todo = this.todos(userId).find((t) => t.id === id)
    if (!todo) throw new ORPCError('NOT_FOUND', { message: `No to-do item ${id}` })
    return todo
  }

  toggleTodo(userId, id, completed) {
    const todo = this.#todo(userId, id)
    todo.completed = completed
    return todo
  }

  deleteTodo(userId, id) {
    const list = this.todos(userId)
    list.splice(list.indexOf(this.#todo(userId, id)), 1)
  }

  // Injected failures: the next `times` calls of a procedure fail with the given error.

  injectFailure(path, failure) {
    if (failure.times > 0) this.failures.set(path, { ...failure })
    else this.failures.delete(path)
  }

  takeFailure(path) {
    const failure = this.failures.get(path)
    if (!failure) return null
    if (--failure.times <= 0) this.failures.delete(path)
    return failure
  }
}
