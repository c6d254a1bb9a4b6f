#!/usr/bin/env bash
# Cross-builds the Windows side of the platform and its suites, and runs them under Wine,
# headless, in a prefix made fresh for this run.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:-build-windows}
jobs=${JOBS:-3}

started=$(date +%s)
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S tests/windows -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
fi
cmake --build "$build" -j "$jobs"
build=$(cd "$build" && pwd)
built=$(date +%s)

export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/velmora-wine-XXXXXX)
trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
# No display, no Mono or Gecko installer, no debug chatter.
export DISPLAY= WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
wineserver -w

# Now and then a wine command fails to start, with no word why, while the server of the one
# before it winds down; a registry write may be made again.
reg_add() {
  for _ in 1 2 3; do
    wine reg add "$@" /f >/dev/null 2>&1 && return 0
    wineserver -w
  done
  return 1
}

# The recording handler for the schemes the program opens. Windows reads a user's classes from
# HKCU\Software\Classes; Wine resolves them from the machine's classes only, so both get it.
handler="\"Z:$build/argv_double.exe\" record \"Z:$build/handler-record.txt\" \"%1\""
# Also for schemes that must never be opened, so that a leak shows in the record.
for scheme in https http mailto javascript data velmora; do
  for hive in HKCU HKLM; do
    reg_add "$hive\\Software\\Classes\\$scheme" /ve /d "URL:$scheme"
    reg_add "$hive\\Software\\Classes\\$scheme" /v "URL Protocol" /d ""
    reg_add "$hive\\Software\\Classes\\$scheme\\shell\\open\\command" /ve /d "$handler"
  done
done
# A file class whose default verb is not "open": opening one of its files must run "view", the
# default action. (Wine opens a URL scheme's "open" whatever its default verb, so no scheme.)
for hive in HKCU HKLM; do
  classes="$hive\\Software\\Classes"
  reg_add "$classes\\.viewfirst" /ve /d "viewfirst.file"
  reg_add "$classes\\viewfirst.file\\shell" /ve /d "view"
  for verb in open view; do
    reg_add "$classes\\viewfirst.file\\shell\\$verb\\command" /ve \
      /d "\"Z:$build/argv_double.exe\" record \"Z:$build/verb-record.txt\" $verb \"%1\""
  done
done
# Whatever still reaches Wine's own browser launcher finds no browser on this machine to start.
reg_add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d none
reg_add 'HKCU\Software\Wine\WineBrowser' /v Mailers /d none
wineserver -w
prefixed=$(date +%s)

failed=0
for suite in test_windows_command_line test_platform test_platform_win32 test_fs_plugin test_greet test_log_plugin test_opener_address test_open_link test_run_moonlight; do
  echo "== $suite.exe (Wine)"
  if ! timeout 300 wine "$build/$suite.exe" --gtest_brief=1; then
    echo "FAILED: $suite.exe"
    failed=1
  fi
done
finished=$(date +%s)
echo "windows-test: build $((built - started)) s, fresh prefix $((prefixed - built)) s, suites $((finished - prefixed)) s"
exit $failed
