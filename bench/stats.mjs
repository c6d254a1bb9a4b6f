// Figures as min/median/max and ratios of medians; the one table `make bench` prints.
export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}
export const percentile = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b)
  return s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))]
}
export const spread = (xs) => ({ min: Math.min(...xs), median: median(xs), max: Math.max(...xs), n: xs.length })

const fmt = (v) => (Math.abs(v) >= 100 ? v.toFixed(0) : Math.abs(v) >= 10 ? v.toFixed(1) : v.toFixed(2))
const cell = (s, unit) => `${fmt(s.median)} ${unit} [${fmt(s.min)}..${fmt(s.max)}] n=${s.n}`

export class Table {
  rows = []
  add(figure, ours, peerName, peer, unit) {
    const a = spread(ours)
    const b = spread(peer)
    this.rows.push([figure, cell(a, unit), `${peerName}: ${cell(b, unit)}`, (a.median / b.median).toFixed(2)])
  }
  /** Memory grown per body byte: a ratio only means something when the peer grows too. */
  growth(figure, ours, peerName, peer) {
    const a = spread(ours)
    const b = spread(peer)
    this.rows.push([figure, cell(a, "B/B"), `${peerName}: ${cell(b, "B/B")}`, b.median > 0.05 ? (a.median / b.median).toFixed(2) : "peer ~0"])
  }
  note(figure, value, peer = "", ratio = "") {
    this.rows.push([figure, value, peer, ratio])
  }
  print() {
    const head = ["figure", "ours: median [min..max]", "peer: median [min..max]", "ratio"]
    const all = [head, ...this.rows]
    const widths = head.map((_, i) => Math.max(...all.map((r) => String(r[i]).length)))
    const line = (r) => "| " + r.map((c, i) => String(c).padEnd(widths[i])).join(" | ") + " |"
    console.log(line(head))
    console.log("|" + widths.map((w) => "-".repeat(w + 2)).join("|") + "|")
    for (const r of this.rows) console.log(line(r))
  }
}
