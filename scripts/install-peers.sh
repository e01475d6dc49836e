#!/usr/bin/env bash
# Installs the storage peers the back-end tests talk to (an S3-compatible server and the Azure
# Blob emulator) from the npm registry, at pinned versions, into a folder of the build tree.
# Quick when they are already there.
#   scripts/install-peers.sh [DIR]     (default: build/peers)
set -euo pipefail
cd "$(dirname "$0")/.."

DIR="${1:-build/peers}"
S3RVER_VERSION="4.0.4"
AZURITE_VERSION="3.37.0"

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Installing: nodejs npm"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi

mkdir -p "$DIR"
STAMP="$DIR/.installed-$S3RVER_VERSION-$AZURITE_VERSION"
if [ -f "$STAMP" ] && [ -d "$DIR/node_modules/@20minutes/s3rver" ] &&
   [ -x "$DIR/node_modules/.bin/azurite-blob" ]; then
  exit 0
fi
if [ ! -f "$DIR/package.json" ]; then
  echo '{"name":"vantrell-storage-peers","private":true}' >"$DIR/package.json"
fi
npm install --prefix "$DIR" --no-audit --no-fund --loglevel=error --save-exact \
  "@20minutes/s3rver@$S3RVER_VERSION" "azurite@$AZURITE_VERSION"
rm -f "$DIR"/.installed-*
touch "$STAMP"
