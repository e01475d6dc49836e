#!/usr/bin/env bash
# The systemd user unit as the README installs it: the program's path put in, then checked by
# systemd's own parser. Any complaint (an unknown key, a bad value, a missing program) fails.
set -euo pipefail
unit_src="$1"
program="$2"
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
sed "s|@VANTRELL@|$program|" "$unit_src" > "$dir/vantrell.service"
if grep -q '@VANTRELL@' "$dir/vantrell.service"; then
  echo "the program's path was not put in" >&2
  exit 1
fi
out="$(systemd-analyze verify "$dir/vantrell.service" 2>&1)" || { echo "$out"; exit 1; }
# systemd-analyze exits 0 on many complaints and only prints them.
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
grep -q '^ExecStart=.* --stored$' "$dir/vantrell.service"
grep -q '^KillSignal=SIGTERM$' "$dir/vantrell.service"
grep -q '^Restart=on-failure$' "$dir/vantrell.service"
echo "unit ok"
