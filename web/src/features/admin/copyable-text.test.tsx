import { act, cleanup, fireEvent, render, screen } from "@testing-library/react"
import copy from "copy-to-clipboard"
import { toast } from "sonner"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { CopyableText } from "./copyable-text"

vi.mock("sonner", () => ({ toast: vi.fn() }))
vi.mock("copy-to-clipboard", () => ({ default: vi.fn() }))

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  cleanup()
  vi.useRealTimers()
  vi.clearAllMocks()
})

const icon = () => document.querySelector("button svg")?.getAttribute("class")?.match(/lucide-(check-check|copy)\b/)?.[1] ?? null
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms))

describe("CopyableText", () => {
  test.each([
    { name: "a copy that worked", copied: true, afterClick: "check-check" },
    { name: "a copy that failed", copied: false, afterClick: "copy" },
  ])("$name: toast always, check icon only on success, for 1000 ms from the first click", async ({ copied, afterClick }) => {
    vi.mocked(copy).mockResolvedValue(copied)
    render(<CopyableText label="MAC" text="AA:BB" />)
    const row = screen.getByText("AA:BB").parentElement!
    expect(icon()).toBeNull()
    fireEvent.mouseEnter(row)
    expect(icon()).toBe("copy")

    fireEvent.click(screen.getByRole("button", { name: "Copy" }))
    await advance(500)
    expect(icon()).toBe(afterClick)
    fireEvent.click(screen.getByRole("button", { name: "Copy" }))
    await advance(499)
    expect(icon()).toBe(afterClick)
    await advance(1)
    expect(icon()).toBe("copy")

    expect(vi.mocked(copy).mock.calls).toEqual([["AA:BB"], ["AA:BB"]])
    expect(vi.mocked(toast).mock.calls).toEqual([["Coppied !"], ["Coppied !"]])
    fireEvent.mouseLeave(row)
    expect(icon()).toBeNull()
  })
})
