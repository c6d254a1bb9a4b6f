#!/usr/bin/env bash
# Starts the local service double (when the program talks to it) and the program.
# Without a display it starts a virtual one and saves a screenshot once the page has loaded.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="$(cd "${1:-build}" && pwd)"
program="$build_dir/velmora-client"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT INT TERM

origin=$(sed -n 's/^SERVICE_ORIGIN:STRING=//p' "$build_dir/CMakeCache.txt")
if [[ "$origin" =~ ^http://127\.0\.0\.1:([0-9]+)$ && -f tests/service-double/server.mjs ]]; then
  port="${BASH_REMATCH[1]}"
  echo "Starting the service double on $origin"
  node tests/service-double/server.mjs --port "$port" &
  pids+=($!)
fi

if [[ -z "${DISPLAY:-}" ]]; then
  for n in $(seq 50 90); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    echo "No DISPLAY: starting a virtual display (Xvfb) on :$n"
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
    pids+=($!)
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${DISPLAY#:} ]] && break; sleep 0.1; done
  export VELMORA_SCREENSHOT="${VELMORA_SCREENSHOT:-$build_dir/screenshot.png}"
  echo "The window's screenshot will be saved to $VELMORA_SCREENSHOT"
fi

"$program"
