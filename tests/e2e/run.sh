#!/usr/bin/env bash
# Runs the end-to-end suite: the real program under a virtual display, driven over WebDriver.
set -euo pipefail
cd "$(dirname "$0")/../.."
export VELMORA_BUILD_DIR="$(cd "${1:-build}" && pwd)"

xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  for n in $(seq 90 130); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    # -noreset: a server that resets when its last client leaves refuses the next program's
    # connection meanwhile, and GTK ends a program whose display it cannot open.
    Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    break
  done
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X${DISPLAY#:} ]] && break; sleep 0.1; done
fi

# One program at a time: every file drives its own window. A file that hangs fails after 30
# minutes (each file takes a few on a loaded two-core machine), and a file whose tests are
# done exits even if something it started is still running; what it started is killed then.
node --test --test-concurrency=1 --test-timeout=1800000 --test-force-exit tests/e2e/*.test.mjs
