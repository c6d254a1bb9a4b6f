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

// Each row keeps its figure and peer apart, so runs' tables can be lined up by them.
export class Table {
  rows = []
  add(figure, ours, peerName, peer, unit) {
    const a = spread(ours)
    const b = spread(peer)
    this.rows.push({ figure, peer: peerName, ours: cell(a, unit), theirs: cell(b, unit), ratio: a.median / b.median })
  }
  /** Memory grown per body byte: a ratio only means something when the peer grows too. */
  growth(figure, ours, peerName, peer) {
    const a = spread(ours)
    const b = spread(peer)
    this.rows.push({ figure, peer: peerName, ours: cell(a, "B/B"), theirs: cell(b, "B/B"), ratio: b.median > 0.05 ? a.median / b.median : null, why: "peer ~0" })
  }
  /** Figures already read off both sides, as text, with their ratio. */
  pair(figure, ours, peerName, theirs, ratio) {
    this.rows.push({ figure, peer: peerName, ours, theirs, ratio })
  }
  note(figure, value, peer = "", ratio = null) {
    this.rows.push({ figure, peer, ours: value, theirs: "", ratio })
  }
  print() {
    printRows(["figure", "program: median [min..max]", "peer: median [min..max]", "program ÷ peer"],
      this.rows.map((r) => [r.figure, r.ours, r.peer ? `${r.peer}${r.theirs ? ": " + r.theirs : ""}` : "", r.ratio == null ? r.why ?? "" : r.ratio.toFixed(2)]))
  }
}

/** The machine a run took its figures on, as the table's heading line shows it. */
export const machineLine = (m) => `${m.cpu}, ${m.cores} cores, affinity ${m.affinity}, load average at start ${m.load.join(" ")}`

export function printRows(head, rows) {
  const all = [head, ...rows]
  const widths = head.map((_, i) => Math.max(...all.map((r) => String(r[i]).length)))
  const line = (r) => "| " + r.map((c, i) => String(c).padEnd(widths[i])).join(" | ") + " |"
  console.log(line(head))
  console.log("|" + widths.map((w) => "-".repeat(w + 2)).join("|") + "|")
  for (const r of rows) console.log(line(r))
}
