import { QueryClient } from "@tanstack/react-query"
import { afterEach, describe, expect, test, vi } from "vitest"
import { SERVICE_ORIGIN } from "@/lib/settings"
import { orpc } from "./rpc"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "./testing"

let bridge: FakeBridge | undefined
afterEach(() => bridge?.uninstall())

function serve(answer: FakeAnswer) {
  bridge = installFakeBridge(() => answer)
}

const unauthorized = { defined: false, code: "UNAUTHORIZED", status: 401, message: "Unauthorized" }

describe("RPC requests", () => {
  test.each([
    ["no input", () => orpc.matching.getCurrent.call(), "/rpc/matching/getCurrent", "{}"],
    ["a pin, as a number", () => orpc.matching.confirmWaiting.call({ pin: 1234 }), "/rpc/matching/confirmWaiting", '{"json":{"pin":1234}}'],
    ["an empty object", () => orpc.matching.startFinding.call({}), "/rpc/matching/startFinding", '{"json":{}}'],
    ["a text input", () => orpc.billing.getLatestPaymentLink.call({ orderCode: "A 1" }), "/rpc/billing/getLatestPaymentLink", '{"json":{"orderCode":"A 1"}}'],
  ])("with %s post one JSON body and nothing else", async (_, call, path, body) => {
    serve(json(200, { json: null }))
    await call()
    expect(bridge!.requests).toEqual([{ method: "POST", url: `${SERVICE_ORIGIN}${path}`, headers: [["content-type", "application/json"]], body }])
  })
})

describe("RPC answers", () => {
  test.each([
    ["null", { json: null }, null],
    ["a record", { json: { state: "using", context: { using: { usingBalance: 1, usingMinutes: 2 } } } }, { state: "using", context: { using: { usingBalance: 1, usingMinutes: 2 } } }],
  ])("%s in json is the result", async (_, body, expected) => {
    serve(json(200, body))
    await expect(orpc.matching.getCurrent.call()).resolves.toEqual(expected)
  })

  test("an empty body fails a query: it has no value", async () => {
    serve({ status: 200, body: "" })
    vi.spyOn(console, "error").mockImplementation(() => {})
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } })
    await expect(client.fetchQuery(orpc.matching.getCurrent.queryOptions())).rejects.toThrow(/undefined/)
  })

  test.each([
    ["401 without a record", json(401, undefined), "UNAUTHORIZED", "Unauthorized"],
    ["401 with the service's record", json(401, { json: unauthorized }), "UNAUTHORIZED", "Unauthorized"],
    ["a record's own message", json(400, { json: { defined: true, code: "LOW_BALANCE", status: 400, message: "Số dư không đủ", data: { need: 10000 } } }), "LOW_BALANCE", "Số dư không đủ"],
    ["a plain 404", { status: 404, headers: [["content-type", "text/plain"]], body: "Not Found" } as FakeAnswer, "NOT_FOUND", "Not Found"],
    ["502 with a body that is no record", json(502, { json: { oops: 1 } }), "BAD_GATEWAY", "Bad Gateway"],
    ["a status without a standard code", json(418, undefined), "MALFORMED_ORPC_ERROR_RESPONSE", "MALFORMED_ORPC_ERROR_RESPONSE"],
  ] as const)("%s fails with its code and message", async (_, answer, code, message) => {
    serve(answer)
    await expect(orpc.billing.billingAccount.call()).rejects.toMatchObject({ code, message })
  })
})
