#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test with ctest and a short smoke run of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The storage peers the back-end tests talk to (npm, pinned versions, into build/peers).
bash scripts/install-peers.sh build/peers

BUILD=build/asan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

status=0
# The fuzz smoke runs first so that ctest's summary is the last thing printed.
if [ -x scripts/fuzz-smoke.sh ] && [ -n "$(ls fuzz/*.cc 2>/dev/null)" ]; then
  bash scripts/fuzz-smoke.sh || status=$?
fi

ctest --test-dir "$BUILD" -j"$(nproc)" --output-on-failure || status=$?

exit "$status"
