import * as React from "react"
import { ThemeProvider as NextThemesProvider } from "next-themes"

// The page's theme settings are the root layout's; this passes them on as they are.
export function ThemeProvider({ children, ...props }: React.ComponentProps<typeof NextThemesProvider>) {
  return <NextThemesProvider {...props}>{children}</NextThemesProvider>
}
