/**
 * The checkout address the window may leave for, or null. The window leaves the program's own
 * page, bridge and all, so only a web address will do: a "javascript:" one would run right here.
 */
export function checkoutTarget(checkoutUrl: unknown): string | null {
  if (typeof checkoutUrl !== "string") return null
  let url: URL
  try {
    url = new URL(checkoutUrl)
  } catch {
    return null
  }
  return url.protocol === "https:" || url.protocol === "http:" ? url.href : null
}

/** Sends the whole window away; its own module so tests can stand in for the navigation. */
export function assignLocation(url: string): void {
  window.location.assign(url)
}
