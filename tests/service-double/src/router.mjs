import { ORPCError, os } from '@orpc/server'
import { z } from 'zod'

export function createRouter({ auth, state, checkoutUrl }) {
  const signedIn = os.$context().use(async ({ context, path, next }) => {
    const found = await auth.api.getSession({ headers: context.headers })
    if (!found) throw new ORPCError('UNAUTHORIZED')
    const failure = state.takeFailure(path.join('.'))
    if (failure) throw new ORPCError(failure.code, { status: failure.status, message: failure.message })
    return next({ context: { userId: found.user.id } })
  })

  const orderCode = z.object({ orderCode: z.string().min(1) })
  const todoId = z.number().int()

  // Every move answers the record as it stands afterwards.
  const move = (apply) => ({ context, input }) => {
    apply(context.userId, input)
    return state.currentMatching(context.userId)
  }

  const matching = {
    getCurrent: signedIn.handler(({ context }) => state.currentMatching(context.userId)),
    startFinding: signedIn.handler(move((userId) => state.startFinding(userId))),
    cancelFinding: signedIn.handler(move((userId) => state.cancelFinding(userId))),
    confirmWaiting: signedIn
      .input(z.object({ pin: z.number().int().min(1000).max(9999) }))
      .handler(move((userId, input) => state.confirmWaiting(userId, input.pin))),
    cancelWaiting: signedIn.handler(move((userId) => state.cancelWaiting(userId))),
    stopUsing: signedIn.handler(move((userId) => state.stopUsing(userId))),
  }

  const balanceOf = (userId) => ({ balance: state.account(userId).balance })

  const billing = {
    billingAccount: signedIn.handler(({ context }) => balanceOf(context.userId)),
    // Payments are credited when the checkout page is paid, so there is nothing to fetch
    // from a provider: the latest balance is the stored one.
    updateLatestBillingAccount: signedIn.handler(({ context }) => balanceOf(context.userId)),
    submitDeposit: signedIn
      .input(z.object({ amount: z.number().positive() }))
      .handler(({ context, input }) => {
        const order = state.submitDeposit(context.userId, input.amount)
        return { orderCode: order.orderCode, checkoutUrl: checkoutUrl(order.orderCode) }
      }),
    getLatestPaymentLink: signedIn.input(orderCode).handler(({ context, input }) => {
      const order = state.order(context.userId, input.orderCode)
      if (!order) throw new ORPCError('NOT_FOUND', { message: `No order ${input.orderCode}` })
      return { orderCode: order.orderCode, amount: order.amount, status: order.status }
    }),
  }

  const admin = {
    netclientList: signedIn.handler(() => state.netclients),
    netclientCreate: signedIn
      .input(
        z.object({
          name: z.string(),
          mac: z.string(),
          lanIP: z.string(),
          publicIP: z.string().optional(),
          enable: z.boolean(),
        }),
      )
      .handler(({ input }) => state.saveNetclient(input)),
  }

  const todo = {
    getAll: signedIn.handler(({ context }) => state.todos(context.userId)),
    create: signedIn
      .input(z.object({ text: z.string().min(1) }))
      .handler(({ context, input }) => state.createTodo(context.userId, input.text)),
    toggle: signedIn
      .input(z.object({ id: todoId, completed: z.boolean() }))
      .handler(({ context, input }) => state.toggleTodo(context.userId, input.id, input.completed)),
    delete: signedIn.input(z.object({ id: todoId })).handler(({ context, input }) => {
      state.deleteTodo(context.userId, input.id)
      return null
    }),
  }

  return { matching, billing, admin, todo }
}
