import { MESSAGES } from "./messages"

export { MESSAGES }

// Own keys only: a key such as "toString" must not find Object.prototype's members.
function t(key: string): string | undefined {
  return Object.hasOwn(MESSAGES, key) ? MESSAGES[key] : undefined
}

const I18N = { t }

/** The message lookup. A missing key gives undefined, never the key itself. */
export function useI18n(): { t: (key: string) => string | undefined } {
  return I18N
}
