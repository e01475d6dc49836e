#!/usr/bin/env bash
# Installs what is missing, builds in Release and runs the client's main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVT_BUILD_TESTS=OFF -DVT_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

if [ -x "$BUILD/src/app/vantrell" ]; then
  # Without arguments the client starts the local dev service with its demo account (in a new
  # temporary data folder), signs in to it, mounts the drive and runs until Ctrl-C.
  export VANTRELL_DEVCLOUD="${VANTRELL_DEVCLOUD:-$PWD/$BUILD/tools/devcloud/vantrell-devcloud}"
  exec "$BUILD/src/app/vantrell" "$@"
fi
echo "built the core libraries in $BUILD; the client front end is not built yet"
