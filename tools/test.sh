#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every test: the fuzzers for a
# bounded time, then the unit, engine and end-to-end tests through ctest.
#   FUZZ_SECONDS=N   seconds per fuzz target (default 20; 0 skips them)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh

fuzz_seconds=${FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" -gt 0 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  tools/run-fuzzers.sh "$fuzz_seconds"
fi

cmake --preset linux
cmake --build --preset linux
ctest --preset linux
