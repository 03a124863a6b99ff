#!/usr/bin/env bash
# Small PUTs per second against the development server on loopback, measured
# side by side with two clients: a Python keep-alive client and curl (one
# process, keep-alive, parallel transfers). Both send the same 100-byte files.
#
#   bench/devserver_puts.sh [COUNT] [build folder]
COUNT=${1:-5000}
BUILD=${2:-build}
. "$(dirname "$0")/common.sh"

run() { # mode: memory or disk
  local data=()
  [ "$1" = disk ] && data=(--data "$WORK/data")
  bench_server_start "${data[@]}"
  bench_mkcol py
  bench_mkcol curl

  local py
  py=$(python3 "$BENCH_DIR/devserver_puts.py" "$URL" "$BENCH_USER" "$WORK/password" "$COUNT" 4 py)

  head -c 100 /dev/zero | tr '\0' x >"$WORK/body"
  : >"$WORK/curl.cfg"
  for i in $(seq 0 $((COUNT - 1))); do
    printf 'upload-file = "%s"\nurl = "%s/curl/f%s.txt"\noutput = "/dev/null"\n' "$WORK/body" "$DAV" "$i" >>"$WORK/curl.cfg"
  done
  local start end
  start=$(date +%s.%N)
  bench_curl --no-progress-meter --parallel --parallel-max 4 -H 'X-FR-Mtime: 1700000000' -K "$WORK/curl.cfg"
  end=$(date +%s.%N)
  local cu
  cu=$(python3 -c "print(f'{$COUNT / ($end - $start):.0f}')")
  local stored
  stored=$(bench_curl -X PROPFIND -H 'Depth: 1' "$DAV/curl" | grep -o '<d:response>' | wc -l)
  printf '%-7s python: %6s PUT/s   curl: %6s PUT/s   (curl folder holds %s entries; %s)\n' "$1" "$py" "$cu" "$((stored - 1))" "$(bench_load)"
  bench_server_stop
}

echo "$COUNT PUTs of 100 bytes, 4 connections each"
run memory
run disk
