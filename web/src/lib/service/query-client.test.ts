import { QueryObserver } from "@tanstack/react-query"
import { toast } from "sonner"
import { afterEach, describe, expect, test, vi } from "vitest"
import { queryClient } from "./query-client"
import { orpc } from "./rpc"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "./testing"

vi.mock("sonner", () => ({ toast: { error: vi.fn() } }))
const toastError = vi.mocked(toast.error)

let bridge: FakeBridge | undefined
afterEach(() => {
  bridge?.uninstall()
  queryClient.clear()
  toastError.mockClear()
  vi.useRealTimers()
})

function serve(answer: (path: string) => FakeAnswer) {
  bridge = installFakeBridge((request) => answer(new URL(request.url).pathname))
}

const readsOf = (path: string) => bridge!.requests.filter((r) => new URL(r.url).pathname === path).length

describe("query error toast", () => {
  test.each([
    ["401 without a record", json(401, undefined), "Error: Unauthorized"],
    ["an error record", json(400, { json: { defined: true, code: "GONE", status: 400, message: "Phiên đã hết hạn", data: null } }), "Error: Phiên đã hết hạn"],
    ["a native failure, a bare text", "Could not connect to server", "Error: Could not connect to server"],
  ] as const)("shows %s", async (_, answer, text) => {
    bridge = installFakeBridge(() => {
      if (typeof answer === "string") throw answer
      return answer
    })
    await queryClient.fetchQuery({ ...orpc.billing.billingAccount.queryOptions(), retry: false }).catch(() => {})
    expect(toastError).toHaveBeenCalledTimes(1)
    expect(toastError.mock.calls[0][0]).toBe(text)
  })

  test("comes once, after the default three retries", async () => {
    vi.useFakeTimers()
    serve(() => json(500, undefined))
    const unsubscribe = new QueryObserver(queryClient, orpc.billing.billingAccount.queryOptions()).subscribe(() => {})
    await vi.advanceTimersByTimeAsync(6999)
    expect(toastError).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    unsubscribe()
    expect(readsOf("/rpc/billing/billingAccount")).toBe(4)
    expect(toastError.mock.calls.map((call) => call[0])).toEqual(["Error: Internal Server Error"])
  })

  test("is not raised for a failed mutation", async () => {
    serve(() => json(401, undefined))
    const mutation = queryClient.getMutationCache().build(queryClient, orpc.matching.startFinding.mutationOptions())
    await expect(mutation.execute({})).rejects.toThrow("Unauthorized")
    expect(toastError).not.toHaveBeenCalled()
  })

  test("its retry action reads every query in use again, not only the failed one", async () => {
    serve((path) => (path.endsWith("/billingAccount") ? json(200, { json: { balance: 5 } }) : json(200, { json: [] })))
    const observers = [new QueryObserver(queryClient, orpc.billing.billingAccount.queryOptions()), new QueryObserver(queryClient, orpc.todo.getAll.queryOptions())].map(
      (observer) => ({ observer, unsubscribe: observer.subscribe(() => {}) }),
    )
    await vi.waitFor(() => expect(observers.every(({ observer }) => observer.getCurrentResult().isSuccess)).toBe(true))

    bridge!.uninstall()
    serve((path) => (path.endsWith("/getCurrent") ? json(500, undefined) : json(200, { json: { balance: 6 } })))
    await queryClient.fetchQuery({ ...orpc.matching.getCurrent.queryOptions(), retry: false }).catch(() => {})
    const [, options] = toastError.mock.calls[0]
    expect(options?.action).toMatchObject({ label: "retry" })
    ;(options!.action as { onClick: (event: unknown) => void }).onClick({})

    await vi.waitFor(() => {
      expect(readsOf("/rpc/billing/billingAccount")).toBe(1)
      expect(readsOf("/rpc/todo/getAll")).toBe(1)
    })
    observers.forEach(({ unsubscribe }) => unsubscribe())
  })
})

describe("query keys", () => {
  test.each([
    ["a query without input", orpc.billing.billingAccount.queryKey(), [["billing", "billingAccount"], { type: "query" }]],
    ["a query with input", orpc.billing.getLatestPaymentLink.queryKey({ input: { orderCode: "A1" } }), [["billing", "getLatestPaymentLink"], { input: { orderCode: "A1" }, type: "query" }]],
    ["the options of a query", orpc.matching.getCurrent.queryOptions({ refetchInterval: 5000 }).queryKey, [["matching", "getCurrent"], { type: "query" }]],
    ["a mutation", orpc.matching.startFinding.mutationOptions().mutationKey, [["matching", "startFinding"], { type: "mutation" }]],
  ])("%s", (_, key, expected) => {
    expect(key).toEqual(expected)
  })

  test("a key without input invalidates the procedure's entries for every input, and nothing else", async () => {
    const keys = {
      a: orpc.billing.getLatestPaymentLink.queryKey({ input: { orderCode: "A" } }),
      b: orpc.billing.getLatestPaymentLink.queryKey({ input: { orderCode: "B" } }),
      other: orpc.billing.billingAccount.queryKey(),
    }
    for (const key of Object.values(keys)) queryClient.setQueryData(key, { status: "PENDING", balance: 0 } as never)
    await queryClient.invalidateQueries({ queryKey: orpc.billing.getLatestPaymentLink.key({ type: "query" }) })
    const invalidated = Object.fromEntries(Object.entries(keys).map(([name, key]) => [name, queryClient.getQueryState(key)?.isInvalidated]))
    expect(invalidated).toEqual({ a: true, b: true, other: false })
  })
})
