import { QueryClientProvider } from "@tanstack/react-query"
import { createRouter, type RouterHistory } from "@tanstack/react-router"
import type { ReactNode } from "react"
import { PageLoader } from "@/components/ui/page-loader"
import { queryClient } from "@/lib/service/query-client"
import { orpc } from "@/lib/service/rpc"
import { routeTree } from "./routes"

function QueryWrap({ children }: { children: ReactNode }) {
  return <QueryClientProvider client={queryClient}>{children}</QueryClientProvider>
}

/** The page's router; on a real page it follows the web view's own history. */
export function createAppRouter(history?: RouterHistory) {
  return createRouter({
    routeTree,
    defaultPreload: "intent",
    defaultPendingComponent: PageLoader,
    context: { orpc, queryClient },
    Wrap: QueryWrap,
    ...(history ? { history } : {}),
  })
}

export type AppRouter = ReturnType<typeof createAppRouter>

declare module "@tanstack/react-router" {
  interface Register {
    router: AppRouter
  }
}
