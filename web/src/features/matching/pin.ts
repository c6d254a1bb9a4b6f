/** A fresh four-digit PIN, 1000 to 9999, never with a leading zero. */
export function drawPin(): number {
  return Math.floor(Math.random() * 9000) + 1000
}
