#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build/fuzz and runs each for a few seconds. Exits non-zero when a target crashes.
# FUZZ_SECONDS overrides the run time of each target (longer runs: FUZZ_SECONDS=600).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${FUZZ_SECONDS:-5}"
BUILD=build/fuzz
TARGETS=(json html_decode udecode base64 encode control)

cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" -j2 >/dev/null

status=0
for t in "${TARGETS[@]}"; do
  if [ -n "${FUZZ_ONLY:-}" ] && [ "$t" != "$FUZZ_ONLY" ]; then continue; fi
  corpus="$BUILD/corpus-$t"
  mkdir -p "$corpus"
  # The seeds are read from the tree; new inputs go to the build folder only.
  if ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}" \
     "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=10 \
       -rss_limit_mb=2048 -artifact_prefix="$BUILD/crash-$t-" -print_final_stats=1 \
       "$corpus" "fuzz/seeds/$t" >"$BUILD/fuzz-$t.log" 2>&1; then
    echo "fuzz $t: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$BUILD/fuzz-$t.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz $t: FAILED (see $BUILD/fuzz-$t.log)"
    tail -n 30 "$BUILD/fuzz-$t.log"
    status=1
  fi
done
exit "$status"
