#!/usr/bin/env bash
# Memory of the running program at rest (resident and proportional set
# size, from /proc/<pid>/smaps_rollup) with one account whose folder holds
# COUNT synced files, next to the same with an empty folder (the yardstick),
# in one run. The tree is put on the server (its data folder) and, with the
# same sizes and times, into the local folder: the first sync only records
# it. The figure is taken after that sync ended and the program was idle
# for REST seconds; CPU time (user+system) of the program until then.
#
#   flock /work/wt/bench.lock bench/program_memory_at_rest.sh [COUNT] [build folder] [REST]
#
# Runs itself inside scripts/with-test-session (virtual display, keyring).
COUNT=${1:-100000}
BUILD=${2:-build}
REST=${3:-15}
if [ -z "${HALVIK_TEST_SESSION:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-test-session" env QT_QPA_PLATFORM=xcb "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/program.sh"
bench_need_built halvik-devserver halvik-drive

DATA="$WORK/server-data"
mkdir -p "$DATA/$BENCH_USER/files/empty"
bench_make_tree "$DATA/$BENCH_USER/files/tree" "$COUNT"
bench_server_start --data "$DATA"
program_start_trayer
clk=$(getconf CLK_TCK)

# measure NAME REMOTE [local copy of the tree]: "<rss MiB> <pss MiB> <cpu s> <ms to synced>"
measure() {
  local w t synced pid
  w=$(program_world "$1")
  # The set-up takes an empty folder only: the tree comes in afterwards.
  program_set_up "$w" "$WORK/local-$1" "$2"
  [ -z "${3:-}" ] || cp -a "$3/." "$WORK/local-$1/"
  t=$(date +%s%N)
  program_start "$w"
  pid=$PROGRAM_PID
  until grep -q 'SyncEngine finished without problem' "$w/program.log" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "the program ended:" >&2; tail -20 "$w/out.log" >&2; exit 1; }
    sleep 0.2
  done
  synced=$(ms_since "$t")
  sleep "$REST"
  awk -v hz="$clk" -v synced="$synced" '
    FILENAME ~ /smaps_rollup/ && $1 == "Rss:" { rss = $2 }
    FILENAME ~ /smaps_rollup/ && $1 == "Pss:" { pss = $2 }
    FILENAME ~ /stat$/ { cpu = ($14 + $15) / hz }
    END { printf "%.1f %.1f %.2f %d\n", rss / 1024, pss / 1024, cpu, synced }' "/proc/$pid/smaps_rollup" "/proc/$pid/stat"
  program_stop "$w"
}

echo "$COUNT files in folders of 100 on the server and in the local folder"
before=$(bench_load)
read -r rss0 pss0 cpu0 ms0 < <(measure empty /empty)
read -r rss pss cpu ms < <(measure tree /tree "$DATA/$BENCH_USER/files/tree")
after=$(bench_load)
printf '%-22s %9s %9s %9s %12s\n' "" "RSS MiB" "PSS MiB" "CPU s" "to synced ms"
printf '%-22s %9s %9s %9s %12s\n' "0 files" "$rss0" "$pss0" "$cpu0" "$ms0"
printf '%-22s %9s %9s %9s %12s\n' "$COUNT files" "$rss" "$pss" "$cpu" "$ms"
printf 'difference: %s MiB resident, %s MiB proportional (%s before, %s after)\n' \
  "$(python3 -c "print(f'{$rss - $rss0:.1f}')")" "$(python3 -c "print(f'{$pss - $pss0:.1f}')")" "$before" "$after"
