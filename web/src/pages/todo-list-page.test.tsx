import "@testing-library/jest-dom/vitest"
import { QueryClientProvider } from "@tanstack/react-query"
import { cleanup, render, screen, waitFor } from "@testing-library/react"
import userEvent from "@testing-library/user-event"
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest"
import { queryClient } from "@/lib/service/query-client"
import { installFakeBridge, json, type FakeAnswer, type FakeBridge } from "@/lib/service/testing"
import { TodoListPage } from "./todo-list-page"

vi.mock("sonner", () => ({ toast: Object.assign(vi.fn(), { error: vi.fn() }) }))

let bridge: FakeBridge
let list: () => FakeAnswer
let toggled: Promise<void>
beforeEach(() => {
  list = () => json(200, { json: [{ id: 7, text: "buy milk", completed: false }] })
  toggled = Promise.resolve()
  bridge = installFakeBridge(async (request) => {
    if (request.url.endsWith("/todo/getAll")) return list()
    if (request.url.endsWith("/todo/toggle")) await toggled
    return json(200, { json: null })
  })
})
afterEach(() => {
  cleanup()
  bridge.uninstall()
  queryClient.clear()
})

const calls = (procedure: string) =>
  bridge.requests.filter((r) => r.url.endsWith(`/rpc/todo/${procedure}`)).map((r) => JSON.parse(r.body!).json)

function show() {
  render(
    <QueryClientProvider client={queryClient}>
      <TodoListPage />
    </QueryClientProvider>,
  )
  return userEvent.setup()
}

describe("TodoListPage", () => {
  test.each([
    { typed: "   ", sent: [] },
    { typed: "  call Ana ", sent: [{ text: "  call Ana " }] },
  ])("Enter with $typed sends $sent", async ({ typed, sent }) => {
    const user = show()
    const input = screen.getByPlaceholderText("Add a new task...")
    await user.type(input, typed)
    expect(screen.getByRole("button", { name: "Add" })).toHaveProperty("disabled", sent.length === 0)
    await user.type(input, "{Enter}")
    await waitFor(() => expect(calls("create")).toEqual(sent))
    if (sent.length) await waitFor(() => expect(input).toHaveValue(""))
  })

  test("the checkbox sends the negation of the listed value and follows only the list", async () => {
    const user = show()
    const box = await screen.findByRole("checkbox")
    expect(box.id).toBe("todo-7")
    let answerToggles = () => {}
    toggled = new Promise((resolve) => (answerToggles = resolve))
    await user.click(box)
    await user.click(screen.getByText("buy milk"))
    expect(box).not.toBeChecked()
    list = () => json(200, { json: [{ id: 7, text: "buy milk", completed: true }] })
    answerToggles()
    await waitFor(() => expect(calls("toggle")).toEqual([{ id: 7, completed: true }, { id: 7, completed: true }]))
    await waitFor(() => expect(box).toBeChecked())
    await user.click(screen.getByRole("button", { name: "Delete todo" }))
    await waitFor(() => expect(calls("delete")).toEqual([{ id: 7 }]))
  })

  test.each([
    { name: "an empty list", answer: () => json(200, { json: [] }), empty: true },
    { name: "a failed read", answer: () => json(500, undefined), empty: false },
  ])("$name", async ({ answer, empty }) => {
    queryClient.setQueryDefaults([["todo", "getAll"]], { retry: false })
    list = answer
    show()
    await waitFor(() => expect(document.querySelector(".animate-spin")).toBeNull())
    expect(screen.queryByText("No todos yet. Add one above!") !== null).toBe(empty)
    expect(screen.queryByRole("listitem")).toBeNull()
  })
})
