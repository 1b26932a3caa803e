#!/usr/bin/env bash
# Runs each libFuzzer target for the given number of seconds (default 60)
# and prints how many inputs it survived. Build first: cmake --preset fuzz &&
# cmake --build --preset fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
out=build/fuzz
for target in url invite_link state_file hotkey_settings; do
  corpus="$out/corpus/$target"
  mkdir -p "$corpus"
  log="$out/fuzz_$target.log"
  if ! "$out/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -rss_limit_mb=2048 -max_len=65536 "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz_$target: FAILED (input saved by libFuzzer in the working directory)"
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  echo "fuzz_$target: $runs runs in ${seconds}s, no crash"
done
