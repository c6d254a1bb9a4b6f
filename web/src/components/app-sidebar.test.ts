import { expect, test } from "vitest"
import { isActiveItem, navMain } from "./app-sidebar"

test.each([
  ["/dashboard", ["Quản lý PC"]],
  ["/profile", ["Tài khoản"]],
  ["/dashboard/", []],
  ["/profile/x", []],
  ["/Dashboard", []],
  ["/", []],
])("at %s the active items are %j", (pathname, active) => {
  expect(navMain.filter((item) => isActiveItem(item, pathname)).map((item) => item.title)).toEqual(active)
})
