#!/usr/bin/env bash
# Small PUTs per second against the development server on loopback, measured
# side by side with two clients: a Python keep-alive client and curl (one
# process, keep-alive, parallel transfers). Both send the same 100-byte files.
#
#   bench/devserver_puts.sh [COUNT] [build folder]
set -euo pipefail
COUNT=${1:-5000}
BUILD=${2:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER="$BUILD/bin/halvik-devserver"
PORT=${PORT:-18765}
WORK=$(mktemp -d)
PASS=bench-$RANDOM$RANDOM
trap 'kill $SERVER_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT

run() { # mode: memory or disk
  local data=()
  [ "$1" = disk ] && data=(--data "$WORK/data")
  "$SERVER" --port "$PORT" --user "bench:$PASS" --quiet "${data[@]}" >"$WORK/server.log" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$PORT/status.php" >/dev/null && break; sleep 0.1; done
  curl -sf -u "bench:$PASS" -X MKCOL "http://127.0.0.1:$PORT/remote.php/dav/files/bench/py" >/dev/null
  curl -sf -u "bench:$PASS" -X MKCOL "http://127.0.0.1:$PORT/remote.php/dav/files/bench/curl" >/dev/null

  local py
  py=$(python3 "$HERE/devserver_puts.py" "http://127.0.0.1:$PORT" bench "$PASS" "$COUNT" 4 py)

  head -c 100 /dev/zero | tr '\0' x >"$WORK/body"
  : >"$WORK/curl.cfg"
  for i in $(seq 0 $((COUNT - 1))); do
    printf 'upload-file = "%s"\nurl = "http://127.0.0.1:%s/remote.php/dav/files/bench/curl/f%s.txt"\noutput = "/dev/null"\n' \
      "$WORK/body" "$PORT" "$i" >>"$WORK/curl.cfg"
  done
  local start end
  start=$(date +%s.%N)
  curl -s --no-progress-meter --parallel --parallel-max 4 -u "bench:$PASS" -H 'X-FR-Mtime: 1700000000' -K "$WORK/curl.cfg"
  end=$(date +%s.%N)
  local cu
  cu=$(python3 -c "print(f'{$COUNT / ($end - $start):.0f}')")
  local stored
  stored=$(curl -s -u "bench:$PASS" -X PROPFIND -H 'Depth: 1' "http://127.0.0.1:$PORT/remote.php/dav/files/bench/curl" | grep -o '<d:response>' | wc -l)
  printf '%-7s python: %6s PUT/s   curl: %6s PUT/s   (curl folder holds %s entries)\n' "$1" "$py" "$cu" "$((stored - 1))"
  kill $SERVER_PID; wait $SERVER_PID 2>/dev/null || true
}

echo "$COUNT PUTs of 100 bytes, 4 connections each"
run memory
run disk
