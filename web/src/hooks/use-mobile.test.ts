import { afterEach, describe, expect, test, vi } from "vitest"
import { act, cleanup, renderHook } from "@testing-library/react"
import { useIsMobile } from "./use-mobile"

const listeners = new Set<() => void>()
const queries: string[] = []

function setWidth(width: number) {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: width })
}

vi.stubGlobal("matchMedia", (query: string) => {
  queries.push(query)
  return {
    media: query,
    matches: false,
    addEventListener: (_: string, listener: () => void) => listeners.add(listener),
    removeEventListener: (_: string, listener: () => void) => listeners.delete(listener),
  }
})

afterEach(() => {
  cleanup()
  listeners.clear()
  queries.length = 0
})

describe("useIsMobile", () => {
  test.each([
    { width: 767, mobile: true },
    { width: 768, mobile: false },
  ])("at $width px: $mobile", ({ width, mobile }) => {
    setWidth(width)
    const { result } = renderHook(() => useIsMobile())
    expect(result.current).toBe(mobile)
    expect(queries).toEqual(["(max-width: 767px)"])
  })

  test("follows a change of the query and stops listening on unmount", () => {
    setWidth(1024)
    const { result, unmount } = renderHook(() => useIsMobile())
    expect(result.current).toBe(false)

    setWidth(500)
    act(() => listeners.forEach((listener) => listener()))
    expect(result.current).toBe(true)

    unmount()
    expect(listeners.size).toBe(0)
  })
})
