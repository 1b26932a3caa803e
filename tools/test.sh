#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the fuzzers for a
# bounded time, the Windows cross-build with its checks under Wine, then the
# Linux unit, engine, end-to-end and packaging tests through ctest, and the
# quit under AddressSanitizer.
#   FUZZ_SECONDS=N   seconds per fuzz target (default 20; 0 skips them)
#   K7M_WINDOWS=0    skips the Windows cross-build and its checks
#   K7M_WINDOWS=1    runs them even without a dotnet command (the configure
#                    step then stops, unless the WebView2 SDK is at hand)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

# The Windows part restores Microsoft's WebView2 SDK with the .NET SDK's
# dotnet, which Debian 12's own archive does not carry (README, "The
# WebView2 SDK"). Without it the rest still runs, and the run ends, however
# it ends, with one line saying what was left out.
windows=${K7M_WINDOWS:-}
if [ -z "$windows" ]; then
  if command -v dotnet >/dev/null 2>&1; then
    windows=1
  else
    windows=0
    trap 'echo "test.sh: the Windows part was SKIPPED: no dotnet command on PATH to restore the WebView2 SDK (install the .NET SDK as README says, or force it with K7M_WINDOWS=1)" >&2' EXIT
  fi
fi

fuzz_seconds=${FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" -gt 0 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  tools/run-fuzzers.sh "$fuzz_seconds"
fi

if [ "$windows" != 0 ]; then
  # A crash must not start Wine's debugger (it would wait forever), and
  # Mono/Gecko installers must not be offered.
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  xvfb-run -a ctest --preset windows
  tools/windows-checks.sh
fi

cmake --preset linux
cmake --build --preset linux
ctest --preset linux

# Quitting with a notification on screen, with AddressSanitizer watching the
# tear-down (a client of its own build; the suite's other tests skip it).
cmake --preset asan >/dev/null
cmake --build --preset asan
K7M_CLIENT="$PWD/build/asan/k7m-voice" K7M_SANITIZED=1 \
  tests/e2e/with-desktop --wm --standin-dir tests/standin -- \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/e2e/test_permissions.py \
  -k test_quitting_with_a_notification_on_screen_is_clean
