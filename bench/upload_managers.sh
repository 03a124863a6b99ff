#!/usr/bin/env bash
# A large upload's chunks, five at a time, through one access manager (one
# network thread) and through one access manager per request, alternated (the order turns each round),
# against the development server; with curl's single PUT of the same file in
# each round as the yardstick. Prints MiB/s and CPU seconds of the main
# thread, of the network threads together and of the whole process.
#
#   bench/upload_managers.sh [SIZE_MIB] [ROUNDS] [build folder]
SIZE_MIB=${1:-1024}
ROUNDS=${2:-3}
# Manager counts: "5" five on the main thread, "5t" each on a thread of its
# own, "5s" the same with synchronous requests.
MANAGERS=${MANAGERS:-1 5}
BUILD=${3:-build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver bench_upload_managers
bench_need_tool /usr/bin/time time

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"
bench_server_start
SIZE=$((SIZE_MIB * 1024 * 1024))
PARALLEL=5
# The driver's chunk size for this file: eight rounds of five, 5 MB to 100 MiB.
CHUNK=$(python3 -c "print(min(104857600, max(5000000, -(-$SIZE // ($PARALLEL * 8)))))")
rate() { python3 -c "print(f'{$SIZE_MIB / $1:.0f}')"; }
# server_cpu: the development server's CPU seconds (user + system) so far.
server_cpu() { python3 -c "import os; f = open('/proc/$SERVER_PID/stat').read().rsplit(')', 1)[1].split(); print((int(f[11]) + int(f[12])) / os.sysconf('SC_CLK_TCK'))"; }

for round in $(seq "$ROUNDS"); do
  before=$(bench_load)
  bench_curl -X DELETE "$DAV/curl.bin" -o /dev/null || true
  s0=$(server_cpu)
  /usr/bin/time -f '%e' -o "$WORK/t.curl" \
    curl -sS --netrc-file "$WORK/netrc" -f -H 'Expect:' -T "$WORK/source.bin" "$DAV/curl.bin" -o /dev/null
  bench_curl -X DELETE "$DAV/curl.bin" -o /dev/null || true
  s1=$(server_cpu)
  line="round $round ($before): curl PUT $(rate "$(cat "$WORK/t.curl")") MiB/s (server $(python3 -c "print(f'{$s1 - $s0:.2f}')") s)"
  # The order turns by one each round.
  read -ra list <<<"$MANAGERS"
  shift_by=$(((round - 1) % ${#list[@]}))
  order=("${list[@]:shift_by}" "${list[@]:0:shift_by}")
  for managers in "${order[@]}"; do
    s0=$(server_cpu)
    read -r secs main net senders total < <("$BUILD/bin/bench_upload_managers" "$URL" "$BENCH_USER" "$WORK/password" \
      "$WORK/source.bin" "$managers" "$PARALLEL" "$CHUNK" "r$round-m$managers")
    s1=$(server_cpu)
    line+=$'\n'"   $managers manager(s) $(rate "$secs") MiB/s (CPU main $main, network $net, manager threads $senders, all $total s, server $(python3 -c "print(f'{$s1 - $s0:.2f}')") s)"
  done
  echo "$line"
done
