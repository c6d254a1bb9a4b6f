import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { error, forwardConsole, info, locationFromStack, trace, warn } from "./log"

describe("locationFromStack", () => {
  const v8 = (fourth: string) => ["Error", "    at log (app.js:1:10)", "    at error (app.js:1:20)", fourth, "    at main (app.js:9:9)"].join("\n")

  test.each([
    ["a named frame", v8("    at console.forwarded [as error] (velmora://localhost/assets/index.js:3:44)"), "console.forwarded [as error]@velmora://localhost/assets/index.js:3:44"],
    ["an anonymous frame", v8("    at velmora://localhost/assets/index.js:3:44"), "<anonymous>@velmora://localhost/assets/index.js:3:44"],
    ["a frame without a position", v8("    at new Promise (<anonymous>)"), undefined],
    ["a trace of three lines", "Error\n    at log (a.js:1:1)\n    at error (a.js:1:2)", undefined],
  ])("the 'Error' form with %s", (_, stack, expected) => {
    expect(locationFromStack(stack)).toBe(expected)
  })

  test.each([
    ["plain frames", "log@velmora://localhost/a.js:1:10\nerror@velmora://localhost/a.js:1:20\nforwarded@velmora://localhost/a.js:3:44\nmain@velmora://localhost/a.js:9:9", "forwarded@velmora://localhost/a.js:3:44"],
    ["anonymous and native frames skipped", "log@a.js:1:10\n@a.js:1:15\nerror@a.js:1:20\nforEach@[native code]\nforwarded@a.js:3:44", "forwarded@a.js:3:44"],
    ["a position holding '@'", "log@a.js:1:1\nerror@a.js:1:2\nf@http://u@host/a.js:3:4", "f@http://u@host/a.js:3:4"],
    ["too few named frames", "log@a.js:1:1\nerror@a.js:1:2\n@a.js:5:5", undefined],
  ])("the '@' form with %s", (_, stack, expected) => {
    expect(locationFromStack(stack)).toBe(expected)
  })
})

describe("log send functions", () => {
  const invoke = vi.fn(async () => null)
  beforeEach(() => {
    invoke.mockClear()
    window.__VELMORA_INVOKE__ = invoke
  })
  afterEach(() => {
    delete window.__VELMORA_INVOKE__
  })

  test.each([
    [trace, 1],
    [info, 3],
    [warn, 4],
    [error, 5],
  ] as const)("%o sends its level, leaves unset fields out and names its caller", async (send, level) => {
    await (function caller() {
      return send("hello", { line: 7 })
    })()
    expect(invoke).toHaveBeenCalledTimes(1)
    const [command, args] = invoke.mock.calls[0] as unknown as [string, Record<string, unknown>]
    expect(command).toBe("plugin:log|log")
    expect(Object.keys(args).sort()).toEqual(["level", "line", "location", "message"])
    expect(args).toMatchObject({ level, message: "hello", line: 7 })
    expect(args.location).toMatch(/^caller@.*log\.test\.ts:\d+:\d+$/)
  })

  test("a lone surrogate goes as U+FFFD, so the record survives its way to UTF-8; pairs and non-texts as they are", async () => {
    await error("high \uD83D, low \uDE00, pair \uD83D\uDE00, end \uD800", {
      file: "f\uDC00.ts",
      keyValues: { ["k\uD800"]: "v\uDFFF" },
    })
    await warn({ not: "a text" } as unknown as string)
    const [[, first], [, second]] = invoke.mock.calls as unknown as [string, Record<string, unknown>][]
    expect(first).toMatchObject({
      message: "high \uFFFD, low \uFFFD, pair \uD83D\uDE00, end \uFFFD",
      file: "f\uFFFD.ts",
      keyValues: { ["k\uFFFD"]: "v\uFFFD" },
    })
    expect(JSON.stringify(first)).not.toMatch(/\\ud[89a-f]/i)
    expect(second.message).toEqual({ not: "a text" })
  })
})

describe("forwardConsole", () => {
  const saved = { ...console }
  afterEach(() => {
    Object.assign(console, saved)
  })

  test("prints every argument first, then sends the first one, whatever its type", () => {
    const order: string[] = []
    const printed: unknown[][] = []
    console.warn = (...args: unknown[]) => {
      order.push("print")
      printed.push(args)
    }
    const send = vi.fn(async (message: string) => {
      order.push(`send ${String(message)}`)
    })
    forwardConsole("warn", send)
    const payload = { a: 1 }
    console.warn("label", payload)
    console.warn(payload)
    console.warn()
    expect(printed).toEqual([["label", payload], [payload], []])
    expect(send.mock.calls).toEqual([["label"], [payload], [undefined]])
    expect(order).toEqual(["print", "send label", "print", "send [object Object]", "print", "send undefined"])
  })

  test("a refused record is lost quietly", async () => {
    console.error = () => {}
    const unhandled = vi.fn()
    process.on("unhandledRejection", unhandled)
    forwardConsole("error", () => Promise.reject("refused"))
    console.error("x")
    await new Promise((resolve) => setTimeout(resolve, 0))
    process.off("unhandledRejection", unhandled)
    expect(unhandled).not.toHaveBeenCalled()
  })

  test("bridged records all carry the bridge's own position, whoever called the console", async () => {
    const invoke = vi.fn(async () => null)
    window.__VELMORA_INVOKE__ = invoke
    console.error = () => {}
    forwardConsole("error", error)
    ;(function first() {
      console.error("one")
    })()
    ;(function second() {
      console.error("two")
    })()
    delete window.__VELMORA_INVOKE__
    const locations = invoke.mock.calls.map((call) => (call as unknown as [string, { location?: string }])[1].location)
    expect(locations).toHaveLength(2)
    expect(locations[0]).toMatch(/@.*\/lib\/log\.ts:\d+:\d+$/)
    expect(locations[1]).toBe(locations[0])
  })
})
