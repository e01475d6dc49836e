#!/usr/bin/env bash
# Installs the Debian packages the client, its tests and the dev service need.
# Quick when everything is already there: apt is only touched for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git curl ca-certificates openssl
  libsqlite3-dev sqlite3 libssl-dev libcurl4-openssl-dev rsync passwd
  fuse3 libfuse3-dev libutf8proc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcpp-httplib-dev nlohmann-json3-dev libboost1.81-dev
  clang libclang-rt-14-dev
  systemd
  libgtkmm-3.0-dev libayatana-appindicator3-dev libnotify-dev
  xvfb xauth dbus-x11 at-spi2-core python3-gi gir1.2-atspi-2.0 gir1.2-gtk-3.0 imagemagick
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
