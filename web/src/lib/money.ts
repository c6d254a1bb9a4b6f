// One formatter for the whole page: building an Intl format is far dearer than using one.
const VND = new Intl.NumberFormat("vi-VN", { style: "currency", currency: "VND" })

/** An amount of dong as the page shows it ("10.000 ₫"); "" when there is no amount. */
export function formatVnd(value: unknown): string {
  if (value === null || value === undefined) return ""
  return VND.format(Number(value))
}
