import { act } from "@testing-library/react"
import { afterEach, describe, expect, test } from "vitest"
import { mount } from "./mount"

afterEach(() => {
  document.body.innerHTML = ""
})

describe("mount", () => {
  test("refuses a missing root element", () => {
    expect(() => mount(null, <p>new</p>)).toThrow("Root element not found")
  })

  test("leaves an element that already has content alone", async () => {
    document.body.innerHTML = '<div id="app"><p>kept</p></div>'
    const root = document.getElementById("app")!
    await act(async () => mount(root, <p>new</p>))
    expect(root.innerHTML).toBe("<p>kept</p>")
  })

  test("renders into an empty element", async () => {
    document.body.innerHTML = '<div id="app"></div>'
    const root = document.getElementById("app")!
    await act(async () => mount(root, <p>new</p>))
    expect(root.innerHTML).toBe("<p>new</p>")
  })
})
