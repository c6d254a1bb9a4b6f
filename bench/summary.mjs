// Lines up the tables of several `make bench` runs (their results.json files) and prints each
// ratio's median over the runs with the spread of the runs. Runs from different machines (CPU
// model, core count or the cores they were allowed) are not pooled.
//   node bench/summary.mjs RUN1/results.json RUN2/results.json RUN3/results.json
import { readFileSync } from "node:fs"
import { machineLine, median, printRows } from "./stats.mjs"

const files = process.argv.slice(2)
if (files.length === 0) {
  console.error("usage: node bench/summary.mjs RESULTS.json...")
  process.exit(2)
}
const loaded = files.map((file) => ({ file, ...JSON.parse(readFileSync(file, "utf8")) }))
const unplaced = loaded.filter((run) => !run.machine)
if (unplaced.length) {
  console.error(`bench/summary: no machine recorded in ${unplaced.map((run) => run.file).join(", ")}: its figures cannot be pooled with any run`)
  process.exit(1)
}
const where = (m) => JSON.stringify([m.cpu, m.cores, m.affinity])
const machines = new Map()
for (const run of loaded) machines.set(where(run.machine), [...(machines.get(where(run.machine)) ?? []), run])
if (machines.size > 1) {
  console.error("bench/summary: these runs were taken on different machines (CPU, cores, affinity); pool only runs of one machine:")
  for (const runs of machines.values()) console.error(`  ${runs[0].machine.cpu}, ${runs[0].machine.cores} cores, affinity ${runs[0].machine.affinity}: ${runs.map((run) => run.file).join(", ")}`)
  process.exit(1)
}
console.log("Machine of every run:")
for (const run of loaded) console.log(`  ${run.file}: ${machineLine(run.machine)}`)

const runs = loaded.map((run) => run.table ?? [])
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
