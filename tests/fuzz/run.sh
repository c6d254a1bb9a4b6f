#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, starting from the seeds kept here
# (and the corpus grown by earlier runs in the build folder). Prints one line per target:
# seconds, runs, libFuzzer's coverage (cov) and feature (ft) counts, and what it found.
# Any crash, leak, sanitizer report or timeout fails the run; the input is kept under findings/.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build-fuzz}" && pwd)"
seconds="${2:-180}"
only="${3:-}"
status=0
mkdir -p "$build/fuzz-corpus" "$build/fuzz-findings" "$build/fuzz-logs"
printf '%-28s %8s %10s %8s %8s  %s\n' target seconds runs cov ft finding
for program in "$build"/fuzz/fuzz_*; do
  name="$(basename "$program")"
  [[ -n "$only" && "$name" != "$only" ]] && continue
  seeds="$here/corpus/${name#fuzz_}"
  grown="$build/fuzz-corpus/$name"
  mkdir -p "$grown"
  log="$build/fuzz-logs/$name.log"
  started=$(date +%s)
  # The seeds first on their own: each is a regression case that must pass as it is.
  "$program" -runs=0 "$seeds" >"$log" 2>&1
  rc=$?
  if ((rc == 0)); then
    "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" "$grown" "$seeds" >>"$log" 2>&1
    rc=$?
  fi
  took=$(($(date +%s) - started))
  summary="$(grep -E '^#[0-9]+' "$log" | tail -1)"
  runs="$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$summary")"
  cov="$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$summary")"
  ft="$(sed -nE 's/.*ft: ([0-9]+).*/\1/p' <<<"$summary")"
  finding="none"
  if ((rc != 0)); then
    finding="$(grep -m1 -E 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error|SUMMARY' "$log" || echo "exit $rc")"
    status=1
  fi
  printf '%-28s %8s %10s %8s %8s  %s\n' "$name" "$took" "${runs:--}" "${cov:--}" "${ft:--}" "$finding"
done
# Inputs of faults that are known and being fixed elsewhere: reported, never failing the run.
for program in "$build"/fuzz/fuzz_*; do
  name="$(basename "$program")"
  [[ -n "$only" && "$name" != "$only" ]] && continue
  for case in "$here/known/${name#fuzz_}"/*; do
    [[ -f "$case" ]] || continue
    if VELMORA_FUZZ_UNGUARDED=1 timeout 30 "$program" -timeout=10 "$case" >/dev/null 2>&1; then
      echo "known $name $(basename "$case"): passes now; move it into corpus/ and lift its guard"
    else
      echo "known $name $(basename "$case"): still fails (todo)"
    fi
  done
done
exit $status
