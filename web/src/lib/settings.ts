// Both values are compiled in by the build; the fallbacks serve the unit tests and a bare `vite dev`.

declare global {
  interface ImportMetaEnv {
    readonly VITE_SERVICE_ORIGIN?: string
    readonly VITE_PUBLIC_SITE_URL?: string
  }
}

/** The service's origin: scheme and host, never a path or a trailing "/". */
export const SERVICE_ORIGIN: string = (import.meta.env.VITE_SERVICE_ORIGIN || "http://127.0.0.1:8787").replace(/\/+$/, "")

/** The service's public web site, shown and opened from the sidebar. */
export const PUBLIC_SITE_URL: string = import.meta.env.VITE_PUBLIC_SITE_URL || "https://velmora.example"
