import * as React from "react"
import { ThemeProvider as NextThemesProvider } from "next-themes"

// The page's settings are the defaults here, so a bare provider already gives the dark
// theme under the page's storage key; any prop the caller passes wins.
export function ThemeProvider({ children, ...props }: React.ComponentProps<typeof NextThemesProvider>) {
  return (
    <NextThemesProvider
      attribute="class"
      defaultTheme="dark"
      storageKey="vite-ui-theme"
      disableTransitionOnChange
      {...props}
    >
      {children}
    </NextThemesProvider>
  )
}
