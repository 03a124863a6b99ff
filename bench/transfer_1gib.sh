#!/usr/bin/env bash
# One 1 GiB upload and download against the development server on loopback
# HTTP, through the client's transfer jobs and through curl, side by side in
# the same run and against the same server process. Prints MiB/s for both and
# the client's share of curl's rate.
#
#   bench/transfer_1gib.sh [SIZE_MIB] [build folder]
set -euo pipefail
SIZE_MIB=${1:-1024}
BUILD=${2:-build}
SERVER="$BUILD/bin/halvik-devserver"
CLIENT="$BUILD/bin/bench_transfer_1gib"
PORT=${PORT:-18766}
WORK=$(mktemp -d)
PASS=bench-$RANDOM$RANDOM
trap 'kill $SERVER_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"
"$SERVER" --port "$PORT" --user "bench:$PASS" --quiet >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$PORT/status.php" >/dev/null && break; sleep 0.1; done
URL="http://127.0.0.1:$PORT/remote.php/dav/files/bench"

rate() { python3 -c "print(f'{$SIZE_MIB / $1:.0f}')"; }

for round in 1 2; do
  # Each round starts on an empty server (the server keeps files in memory).
  curl -s -u "bench:$PASS" -X DELETE "$URL/curl.bin" -o /dev/null || true
  curl -s -u "bench:$PASS" -X DELETE "$URL/client.bin" -o /dev/null || true
  # curl: one PUT (without waiting for "100 Continue", as the client does not), one GET.
  start=$(date +%s.%N)
  curl -sf -u "bench:$PASS" -H 'Expect:' -H 'X-FR-Mtime: 1700000000' -T "$WORK/source.bin" "$URL/curl.bin" -o /dev/null
  mid=$(date +%s.%N)
  curl -sf -u "bench:$PASS" "$URL/curl.bin" -o "$WORK/curl.down"
  end=$(date +%s.%N)
  cmp -s "$WORK/source.bin" "$WORK/curl.down" || { echo "curl download differs"; exit 1; }
  curl_up=$(python3 -c "print($mid - $start)")
  curl_down=$(python3 -c "print($end - $mid)")
  rm -f "$WORK/curl.down"

  read -r client_up client_down < <("$CLIENT" "http://127.0.0.1:$PORT" bench "$PASS" "$WORK/source.bin" client.bin "$WORK/client.down")
  cmp -s "$WORK/source.bin" "$WORK/client.down" || { echo "client download differs"; exit 1; }
  rm -f "$WORK/client.down"

  printf 'round %d, %d MiB  upload: client %s MiB/s, curl %s MiB/s (%s%%)   download: client %s MiB/s, curl %s MiB/s (%s%%)\n' \
    "$round" "$SIZE_MIB" "$(rate "$client_up")" "$(rate "$curl_up")" "$(python3 -c "print(round(100 * $curl_up / $client_up))")" \
    "$(rate "$client_down")" "$(rate "$curl_down")" "$(python3 -c "print(round(100 * $curl_down / $client_down))")"
done
