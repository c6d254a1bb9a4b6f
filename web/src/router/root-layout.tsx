import { HeadContent, Outlet, useRouterState } from "@tanstack/react-router"
import { useLayoutEffect, useState } from "react"
import { ThemeProvider } from "@/components/theme-provider"
import { PageLoader } from "@/components/ui/page-loader"
import { Toaster } from "@/components/ui/sonner"

/**
 * The entry page carries a title of its own for the time before the script runs. React renders
 * the head's title beside it instead of taking it over, so the entry page's goes once the first
 * render, which brings the head's, is in.
 */
function useEntryTitleReplaced() {
  // Read before this render commits, so it is the entry page's and never one React placed.
  const [entryTitle] = useState(() => document.querySelector("head > title"))
  useLayoutEffect(() => entryTitle?.remove(), [entryTitle])
}

/** The frame around every page: head tags, theme, the page grid and the page's one toast host. */
export function RootLayout() {
  const isLoading = useRouterState({ select: (state) => state.isLoading })
  useEntryTitleReplaced()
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
