#!/usr/bin/env bash
# The sync driver's upload of one large file beside curl's single PUT, for two
# builds side by side: each build's driver against that build's development
# server, and curl against each server, so that each driver is judged against
# curl on the same server. Every round runs all four uploads (curl and driver
# on either server), their order turning round by round, each driver into an
# empty folder. Prints MiB/s, the driver's share of curl's rate on its server
# in the same round and CPU seconds, then the medians over the rounds.
# BASELINE_ENV and THIS_ENV add environment settings to either driver (one
# build against itself with a switch, say BASELINE=build
# BASELINE_ENV=FERROW_TRANSFER_LANES=0). With PHASES=1 each driver also says
# how long its chunk requests took (first request to last answer) and its
# MOVE after them, from its own log.
#
#   BASELINE=<build folder> bench/upload_1gib_ab.sh [SIZE_MIB] [ROUNDS] [build folder]
SIZE_MIB=${1:-1024}
ROUNDS=${2:-5}
BUILD=${3:-build}
BASELINE=${BASELINE:-/work/main/build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
for name in halvik-syncdriver halvik-devserver; do
  [ -x "$BASELINE/bin/$name" ] || { echo "no $name in $BASELINE" >&2; exit 2; }
done
bench_need_tool /usr/bin/time time

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"
# An older modification time: the driver leaves a file alone that changed a moment ago.
touch -d '1 hour ago' "$WORK/source.bin"

# Each build's server; a gigabyte taken and given back first, as the first
# touch of new memory costs a fresh server more than the upload's own work.
declare -A SERVER_URL
SERVER_PIDS=()
trap 'kill "${SERVER_PIDS[@]}" 2>/dev/null || true; bench_cleanup' EXIT
for name in baseline this; do
  build=$BUILD
  [ "$name" = baseline ] && build=$BASELINE
  bench_devserver_run "$build/bin/halvik-devserver" "$name"
  SERVER_PIDS+=("$BENCH_RUN_PID")
  SERVER_URL[$name]=$BENCH_RUN_URL
  bench_curl -f -H 'Expect:' -T "$WORK/source.bin" "$BENCH_RUN_URL/remote.php/dav/files/$BENCH_USER/warm-up.bin" -o /dev/null
  bench_curl -f -X DELETE "$BENCH_RUN_URL/remote.php/dav/files/$BENCH_USER/warm-up.bin" -o /dev/null
done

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

# upload KIND NAME: one timed upload ("curl" or "driver") to build NAME's
# server; its seconds into $WORK/t.KIND-NAME, the driver's CPU beside them.
upload() {
  local kind=$1 name=$2 dav="${SERVER_URL[$2]}/remote.php/dav/files/$BENCH_USER"
  if [ "$kind" = curl ]; then
    bench_curl -X DELETE "$dav/curl.bin" -o /dev/null || true
    /usr/bin/time -f '%e %U %S' -o "$WORK/t.curl-$name" \
      curl -sS --netrc-file "$WORK/netrc" -f -H 'Expect:' -T "$WORK/source.bin" "$dav/curl.bin" -o /dev/null
    bench_curl -X DELETE "$dav/curl.bin" -o /dev/null || true
    return
  fi
  local build=$BUILD settings log=/dev/null verbose=()
  rm -rf "$WORK/up"
  mkdir "$WORK/up"
  ln "$WORK/source.bin" "$WORK/up/big.bin"
  bench_curl -X DELETE "$dav/driver" -o /dev/null || true
  bench_curl -f -X MKCOL "$dav/driver" -o /dev/null
  if [ "$name" = baseline ]; then
    build=$BASELINE
    read -ra settings <<<"${BASELINE_ENV:-}"
  else
    read -ra settings <<<"${THIS_ENV:-}"
  fi
  if [ "${PHASES:-0}" = 1 ]; then
    log="$WORK/driver-$name.log"
    verbose=(--verbose)
    settings+=(QT_LOGGING_RULES=sync.httplogger.info=true "QT_MESSAGE_PATTERN=%{time process} %{message}")
  fi
  env "${settings[@]}" /usr/bin/time -f '%e %U %S' -o "$WORK/t.driver-$name" "$build/bin/halvik-syncdriver" "${verbose[@]}" \
    --user "$BENCH_USER" --password-file "$WORK/password" --remote-folder /driver "$WORK/up" "${SERVER_URL[$name]}" >"$log" 2>&1
  bench_curl -X DELETE "$dav/driver" -o /dev/null || true
}

: >"$WORK/results"
RUNS=("curl baseline" "driver baseline" "curl this" "driver this")
for round in $(seq "$ROUNDS"); do
  before=$(bench_load)
  for k in 0 1 2 3; do
    read -r kind name <<<"${RUNS[$(((k + round - 1) % 4))]}"
    upload "$kind" "$name"
  done
  line="round $round ($before)"
  for name in baseline this; do
    read -r curl_up _ <"$WORK/t.curl-$name"
    read -r up user sys <"$WORK/t.driver-$name"
    cpu=$(python3 -c "print(f'{$user + $sys:.1f}')")
    echo "$name $(rate "$curl_up") $(rate "$up") $(share "$curl_up" "$up") $cpu" >>"$WORK/results"
    line+="; $name: curl $(rate "$curl_up") MiB/s, driver $(rate "$up") MiB/s ($(share "$curl_up" "$up")% of curl, CPU $cpu s"
    [ "${PHASES:-0}" = 1 ] && line+=", $(phases "$WORK/driver-$name.log")"
    line+=")"
  done
  echo "$line"
done
echo "medians of $ROUNDS rounds ($(bench_load)):"
bench_medians "$WORK/results" "curl MiB/s" "driver MiB/s" "driver's share of curl's rate %" "driver CPU s"
