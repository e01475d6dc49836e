#!/usr/bin/env bash
# Times a download and an upload of one large file through the dev service over loopback with
# curl, and prints the throughput of each. Usage: transfer.sh PATH-TO-vantrell-devcloud [MiB]
set -euo pipefail
BIN=${1:?path to vantrell-devcloud}
MIB=${2:-1024}
SIZE=$((MIB * 1024 * 1024))
WORK=$(mktemp -d)
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

"$BIN" --data "$WORK/data" --port 0 > "$WORK/out" &
PID=$!
for _ in $(seq 100); do grep -q listening "$WORK/out" 2>/dev/null && break; sleep 0.1; done
BASE=$(sed -n 's/.*listening on //p' "$WORK/out")
NS="$BASE/namespace/n.svc"

# Sign in as the demo account.
DATE=$(date -u '+%Y-%m-%d %H:%M:%SZ')
SIG=$(printf 'demo\ndemo\n%s\n9E41C7B2-5D03-4A6F-B812-3C07D5E9A14F' "$DATE" | openssl md5 -binary | base64)
TOKEN=$(curl -s -X POST "$NS/jsonlogin" -H 'Content-Type: text/xml' -H 'x-vant-agent: Mac Client;b;os;1;h' \
  -H 'x-vant-client: Mac Client,b' -H "x-branding-id: $SIG" -H "x-vant-date: $DATE" \
  --data "<JsonLogin xmlns='http://schemas.vantrell.cloud/api/'><username>demo</username><password>demo</password></JsonLogin>" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["JsonLoginResult"]["Cookie"])')
H=(-H 'Content-Type: text/xml' -H "x-vant-token: $TOKEN" -H 'x-vant-hostid: bench')
field() { python3 -c "import json,sys,urllib.parse; j=json.load(open('$1')); print(urllib.parse.unquote($2))"; }

# Download: the service generates the file, curl fetches it to /dev/null.
curl -s -X POST "$BASE/__devcloud/fs" --data "{\"op\":\"put\",\"path\":\"/big.bin\",\"size\":$SIZE}" > /dev/null
curl -s "$NS/jsonsession/altpath" "${H[@]}" -H 'x-vant-altpath: big%2ebin' -H 'x-vant-device: BrenquistTE' > "$WORK/dl.json"
URL=$(field "$WORK/dl.json" "j['Url']")
SIGH=$(field "$WORK/dl.json" "j['Meta'][0]['value']")
DL=$(curl -s -o /dev/null -H "x-vant-sig: $SIGH" -w '%{size_download} %{time_total}' "$URL")

# Upload: a file of the same size from disk through a single-request upload session.
head -c "$SIZE" /dev/zero > "$WORK/up.bin"
CAPS='azurepart;versionparts'
[ "$SIZE" -gt 52428800 ] && CAPS='s3multipart;swiftmultipart;azurepart;versionparts;filesvrmultipart'
curl -s -X PUT "$NS/jsonsession/altpath" "${H[@]}" -H 'Content-Length: 0' -H 'x-vant-altpath: up%2ebin' \
  -H 'x-vant-contenttype: application/binary' -H "x-vant-size: $SIZE" -H 'x-vant-original-size: 0' \
  -H "x-vant-uploadcap: $CAPS" -H 'x-vant-reportsize: false' > "$WORK/up.json"
# Above 20 MiB the client tries a chunked session first; here it fails, so the single request
# follows, as the client's fallback sends it.
curl -s -X POST "$BASE/__devcloud/fault" --data '{"prefix":"/storage/u.svc/beginuploadsession","kind":"status"}' > /dev/null
curl -s -X POST "$BASE/storage/u.svc/beginuploadsession" -H 'Content-Type: application/xml; charset=utf-8' \
  -H "x-vant-token: $TOKEN" -H 'x-vant-hostid: bench' \
  --data "<?xml version='1.0' encoding='utf-8' ?><BeginUploadSession  xmlns=\"http://schemas.vantrell.cloud/api/\"><Path>/up.bin</Path><Size>$SIZE</Size><OrigSize>$SIZE</OrigSize><LastModified></LastModified></BeginUploadSession>" > /dev/null
URL=$(field "$WORK/up.json" "j['Url']")
SIGH=$(field "$WORK/up.json" "j['Meta'][0]['value']")
STORE=$(field "$WORK/up.json" "[p['value'] for p in j['Para'] if p['name'] == 'x-vant-storeconfig'][0]")
UP=$(curl -s -o /dev/null -T "$WORK/up.bin" -H "x-vant-token: $TOKEN" -H "x-vant-storeconfig: $STORE" -H "x-vant-sig: $SIGH" \
  -w '%{size_upload} %{time_total} %{http_code}' "$URL")

report() { awk -v what="$1" '{ printf "%s: %d bytes in %.2f s = %.0f MB/s\n", what, $1, $2, $1 / $2 / 1e6 }'; }
echo "$DL" | report download
echo "$UP" | report upload
[ "$(echo "$UP" | awk '{print $3}')" = 201 ] || { echo "upload failed: $UP"; exit 1; }
