import { RouterProvider } from "@tanstack/react-router"
import { installConsoleBridge } from "@/lib/log"
import { createAppRouter } from "@/router/router"
import { mount } from "./mount"

/** The page script's top level, run once per page load; the service clients exist by now. */
export function AppShell() {
  installConsoleBridge()
  const router = createAppRouter()
  mount(document.getElementById("app"), <RouterProvider router={router} />)
}
