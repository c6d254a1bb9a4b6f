// Lines up the tables of several `make bench` runs (their results.json files) and prints each
// ratio's median over the runs with the spread of the runs.
//   node bench/summary.mjs RUN1/results.json RUN2/results.json RUN3/results.json
import { readFileSync } from "node:fs"
import { median, printRows } from "./stats.mjs"

const runs = process.argv.slice(2).map((file) => JSON.parse(readFileSync(file, "utf8")).table ?? [])
if (runs.length === 0) {
  console.error("usage: node bench/summary.mjs RESULTS.json...")
  process.exit(2)
}
const key = (row) => `${row.figure}\u0000${row.peer}`
const rows = []
const seen = new Set()
for (const run of runs)
  for (const row of run) {
    if (row.ratio == null || seen.has(key(row))) continue
    seen.add(key(row))
    const ratios = runs.map((other) => other.find((r) => key(r) === key(row))?.ratio).filter((x) => x != null)
    rows.push([row.figure, row.peer, median(ratios).toFixed(2), `${Math.min(...ratios).toFixed(2)}..${Math.max(...ratios).toFixed(2)}`, ratios.map((x) => x.toFixed(2)).join(" "), ratios.length])
  }
printRows(["figure", "peer", "program ÷ peer, median of runs", "spread", "each run", "runs"], rows)
