#!/usr/bin/env bash
# What the background loops cost while nothing changes: the client signs in to a local dev
# service, mounts its drive and sits idle; reported are its CPU time and the requests it sends
# per minute. Two sides in one run: the product's polling interval (15 s) and a short one (1 s).
#
#   bench/filesys/idle_cost.sh VANTRELL_BIN DEVCLOUD_BIN [SECONDS]   (default 60 per side)
set -euo pipefail
APP=${1:?client program}
DEVCLOUD=${2:?dev service program}
SECS=${3:-60}
WARMUP=5
TICKS=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
requests() {
    curl -s "$1/__devcloud/requests" |
        python3 -c 'import json,sys; print(len(json.load(sys.stdin)["requests"]))'
}

side() {
    local interval=$1 tmp url dc app c0 c1 r0 r1
    tmp=$(mktemp -d)
    mkdir "$tmp/home" "$tmp/data"
    echo "{\"pollingInterval\": $interval}" >"$tmp/config.json"
    "$DEVCLOUD" --data "$tmp/data" --config "$tmp/config.json" >"$tmp/dc.out" 2>&1 &
    dc=$!
    for _ in $(seq 100); do grep -q "listening on" "$tmp/dc.out" && break; sleep 0.1; done
    url=$(grep -o 'http://[0-9.:]*' "$tmp/dc.out" | head -1)
    HOME="$tmp/home" VANTRELL_SHM_KEY=private "$APP" --access-point "$url" --user demo \
        --password demo --mount "$tmp/drive" >"$tmp/app.out" 2>&1 &
    app=$!
    for _ in $(seq 300); do grep -q "drive mounted at" "$tmp/app.out" && break; sleep 0.1; done
    sleep "$WARMUP"
    c0=$(cpu_ticks "$app"); r0=$(requests "$url")
    sleep "$SECS"
    c1=$(cpu_ticks "$app"); r1=$(requests "$url")
    kill -TERM "$app"; wait "$app" || true
    kill -TERM "$dc"; wait "$dc" || true
    rm -rf "$tmp"
    awk -v i="$interval" -v c=$((c1 - c0)) -v t="$TICKS" -v s="$SECS" -v r=$((r1 - r0)) \
        'BEGIN { printf "interval %5d ms: client CPU %.0f ms in %d s (%.3f%%), %.1f requests/min\n",
                 i, c * 1000 / t, s, c * 100 / t / s, r * 60 / s }'
}

side 15000
side 1000
