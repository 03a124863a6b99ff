#!/usr/bin/env bash
# The sync driver's upload of one large file beside curl's single PUT, with
# two builds of the driver alternated against the same development server:
# the quick comparison of a change to the upload path. Each round: curl, then
# the two drivers (their order turns each round), each into an empty folder.
# Prints MiB/s, the share of curl's rate in the same round and CPU seconds.
#
#   BASELINE=<build folder> bench/upload_1gib_ab.sh [SIZE_MIB] [ROUNDS] [build folder]
SIZE_MIB=${1:-1024}
ROUNDS=${2:-3}
BUILD=${3:-build}
BASELINE=${BASELINE:-/work/main/build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
[ -x "$BASELINE/bin/halvik-syncdriver" ] || { echo "no driver in $BASELINE" >&2; exit 2; }
bench_need_tool /usr/bin/time time

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"
# An older modification time: the driver leaves a file alone that changed a moment ago.
touch -d '1 hour ago' "$WORK/source.bin"
bench_server_start
rate() { python3 -c "print(f'{$SIZE_MIB / $1:.0f}')"; }
share() { python3 -c "print(round(100 * $1 / $2))"; }

for round in $(seq "$ROUNDS"); do
  before=$(bench_load)
  bench_curl -X DELETE "$DAV/curl.bin" -o /dev/null || true
  /usr/bin/time -f '%e' -o "$WORK/t.curl" \
    curl -sS --netrc-file "$WORK/netrc" -f -H 'Expect:' -T "$WORK/source.bin" "$DAV/curl.bin" -o /dev/null
  bench_curl -X DELETE "$DAV/curl.bin" -o /dev/null || true
  curl_up=$(cat "$WORK/t.curl")
  line="round $round ($before): curl $(rate "$curl_up") MiB/s"
  order=("$BASELINE" "$BUILD")
  [ $((round % 2)) -eq 0 ] && order=("$BUILD" "$BASELINE")
  for build in "${order[@]}"; do
    rm -rf "$WORK/up"
    mkdir "$WORK/up"
    ln "$WORK/source.bin" "$WORK/up/big.bin"
    bench_curl -X DELETE "$DAV/driver" -o /dev/null || true
    bench_mkcol driver
    /usr/bin/time -f '%e %U %S' -o "$WORK/t.up" "$build/bin/halvik-syncdriver" --user "$BENCH_USER" --password-file "$WORK/password" \
      --remote-folder /driver "$WORK/up" "$URL" >/dev/null
    read -r up user sys <"$WORK/t.up"
    name=this
    [ "$build" = "$BASELINE" ] && name=baseline
    line+="; $name $(rate "$up") MiB/s ($(share "$curl_up" "$up")% of curl, CPU $(python3 -c "print(f'{$user + $sys:.1f}')") s)"
  done
  bench_curl -X DELETE "$DAV/driver" -o /dev/null || true
  echo "$line"
done
