import { HeadContent, Outlet, useRouterState } from "@tanstack/react-router"
import { ThemeProvider } from "@/components/theme-provider"
import { PageLoader } from "@/components/ui/page-loader"
import { Toaster } from "@/components/ui/sonner"

/** The frame around every page: head tags, theme, the page grid and the page's one toast host. */
export function RootLayout() {
  const isLoading = useRouterState({ select: (state) => state.isLoading })
  return (
    <>
      <HeadContent />
      <ThemeProvider attribute="class" defaultTheme="dark" disableTransitionOnChange storageKey="vite-ui-theme">
        <div className="grid grid-rows-[auto_1fr] h-svh">{isLoading ? <PageLoader /> : <Outlet />}</div>
        <Toaster richColors />
      </ThemeProvider>
    </>
  )
}
