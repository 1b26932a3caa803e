#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the fuzzers for a
# bounded time, the Windows cross-build with its checks under Wine, then the
# Linux unit, engine, end-to-end and packaging tests through ctest, and the
# quit under AddressSanitizer.
#   FUZZ_SECONDS=N   seconds per fuzz target (default 20; 0 skips them)
#   K7M_WINDOWS=0    skips the Windows cross-build and its checks
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

fuzz_seconds=${FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" -gt 0 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  tools/run-fuzzers.sh "$fuzz_seconds"
fi

if [ "${K7M_WINDOWS:-1}" != 0 ]; then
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
