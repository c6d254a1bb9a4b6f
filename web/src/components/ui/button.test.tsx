import * as React from "react"
import { afterEach, describe, expect, test } from "vitest"
import { cleanup, fireEvent, render, screen } from "@testing-library/react"
import { Badge } from "./badge"
import { Button } from "./button"

afterEach(cleanup)

test("a Button without props is a plain button that would submit its form", () => {
  render(<Button>Go</Button>)
  const button = screen.getByRole("button")
  expect(button.getAttribute("data-slot")).toBe("button")
  expect(button.hasAttribute("type")).toBe(false)
})

type Slotted = React.ComponentType<{
  asChild?: boolean
  id?: string
  className?: string
  onClick?: () => void
  children?: React.ReactNode
}>

describe.each([
  { name: "Button", Component: Button as Slotted, slot: "button" },
  { name: "Badge", Component: Badge as Slotted, slot: "badge" },
])("$name with asChild", ({ Component, slot }) => {
  test("renders the child with the kit props merged in", () => {
    const calls: string[] = []
    const { container } = render(
      <Component asChild id="kit-id" className="kit-extra" onClick={() => calls.push("kit")}>
        <a href="#target" id="child-id" className="child-class" onClick={() => calls.push("child")}>
          Go
        </a>
      </Component>,
    )

    expect(container.children).toHaveLength(1)
    const link = screen.getByRole("link")
    expect(container.firstElementChild).toBe(link)
    expect(link.getAttribute("data-slot")).toBe(slot)
    expect(link.id).toBe("child-id")

    const classes = link.className.split(" ")
    expect(classes.at(-1)).toBe("child-class")
    expect(classes.indexOf("kit-extra")).toBeGreaterThan(0)
    expect(classes.indexOf("kit-extra")).toBeLessThan(classes.indexOf("child-class"))

    fireEvent.click(link)
    expect(calls).toEqual(["child", "kit"])
  })
})
