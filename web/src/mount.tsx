import type { ReactNode } from "react"
import { createRoot } from "react-dom/client"

/** Renders `app` into `root`, with no wrapper around it. */
export function mount(root: HTMLElement | null, app: ReactNode) {
  if (!root) throw new Error("Root element not found")
  // A root that already has content was rendered before (a second load of the script); leave it.
  if (root.innerHTML) return
  createRoot(root).render(app)
}
