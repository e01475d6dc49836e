#!/usr/bin/env bash
# Our drive (against the local dev service) and rclone mount (full VFS cache, 5 s write-back,
# over `rclone serve webdav` of a local folder on loopback) side by side: the same workloads,
# alternating, three rounds, medians and the ratio ours / rclone, and the content checked on
# both back ends at the end. rclone is only the peer of this benchmark.
#
#   bench/compare/run.sh VANTRELL_BIN DEVCLOUD_BIN [--size-mib N] [--rounds N] [--repo DIR]
#                        [--only listing,reads,copy,untar,meta,git]
#
# Build the client in Release first (see the README). Needs /dev/fuse; installs Debian's
# rclone when it is missing (as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v rclone >/dev/null; then
    echo "installing rclone (Debian package) for the comparison" >&2
    if [ "$(id -u)" -eq 0 ]; then
        apt-get install -y rclone >/dev/null
    else
        sudo apt-get install -y rclone >/dev/null
    fi
fi
exec python3 "$here/compare.py" "$@"
