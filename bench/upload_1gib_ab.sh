#!/usr/bin/env bash
# The sync driver's upload of one large file beside curl's single PUT, with
# two builds of the driver alternated against the same development server:
# the quick comparison of a change to the upload path. Each round: curl, then
# the two drivers (their order turns each round), each into an empty folder.
# Prints MiB/s, the share of curl's rate in the same round and CPU seconds.
# BASELINE_ENV and THIS_ENV add environment settings to either driver (one
# build against itself with a switch, say BASELINE=build
# BASELINE_ENV=FERROW_TRANSFER_LANES=0). With PHASES=1 each driver also says
# how long its chunk requests took (first request to last answer) and its
# MOVE after them, from its own log.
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
# phases LOG: the chunk requests' and the MOVE's seconds, from the driver's request log.
phases() {
  python3 - "$1" <<'PY'
import re, sys
put, move = [], []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"\s*([\d.]+) .*?: (Request|Response): (PUT|MOVE) ", line)
    if m:
        (put if m.group(3) == "PUT" else move).append(float(m.group(1)))
print(f"chunks {put[-1] - put[0]:.2f} s, MOVE {move[-1] - move[0]:.2f} s" if len(put) > 1 and len(move) > 1 else "no phases")
PY
}

for round in $(seq "$ROUNDS"); do
  before=$(bench_load)
  bench_curl -X DELETE "$DAV/curl.bin" -o /dev/null || true
  /usr/bin/time -f '%e' -o "$WORK/t.curl" \
    curl -sS --netrc-file "$WORK/netrc" -f -H 'Expect:' -T "$WORK/source.bin" "$DAV/curl.bin" -o /dev/null
  bench_curl -X DELETE "$DAV/curl.bin" -o /dev/null || true
  curl_up=$(cat "$WORK/t.curl")
  line="round $round ($before): curl $(rate "$curl_up") MiB/s"
  order=(baseline this)
  [ $((round % 2)) -eq 0 ] && order=(this baseline)
  for name in "${order[@]}"; do
    rm -rf "$WORK/up"
    mkdir "$WORK/up"
    ln "$WORK/source.bin" "$WORK/up/big.bin"
    bench_curl -X DELETE "$DAV/driver" -o /dev/null || true
    bench_mkcol driver
    if [ "$name" = baseline ]; then
      build=$BASELINE
      read -ra settings <<<"${BASELINE_ENV:-}"
    else
      build=$BUILD
      read -ra settings <<<"${THIS_ENV:-}"
    fi
    log=/dev/null
    verbose=()
    if [ "${PHASES:-0}" = 1 ]; then
      log="$WORK/driver.log"
      verbose=(--verbose)
      settings+=(QT_LOGGING_RULES=sync.httplogger.info=true "QT_MESSAGE_PATTERN=%{time process} %{message}")
    fi
    env "${settings[@]}" /usr/bin/time -f '%e %U %S' -o "$WORK/t.up" "$build/bin/halvik-syncdriver" "${verbose[@]}" \
      --user "$BENCH_USER" --password-file "$WORK/password" --remote-folder /driver "$WORK/up" "$URL" >"$log" 2>&1
    read -r up user sys <"$WORK/t.up"
    line+="; $name $(rate "$up") MiB/s ($(share "$curl_up" "$up")% of curl, CPU $(python3 -c "print(f'{$user + $sys:.1f}')") s"
    [ "$log" != /dev/null ] && line+=", $(phases "$log")"
    line+=")"
  done
  bench_curl -X DELETE "$DAV/driver" -o /dev/null || true
  echo "$line"
done
