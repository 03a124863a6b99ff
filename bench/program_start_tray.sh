#!/usr/bin/env bash
# Start of the real program to its icon in the notification area, with one
# account and 10 sync folders, next to the same program with no account (the
# yardstick: the same binary, its tray icon and the account wizard, nothing
# to load). Also the time until every folder's first sync after the start
# ended (the log's "SyncEngine finished without problem" lines). Rounds alternate; CPU time
# (user+system) of each start from /proc when the icon shows.
#
#   flock /work/wt/bench.lock bench/program_start_tray.sh [ROUNDS] [build folder]
#
# Runs itself inside scripts/with-test-session (virtual display, keyring).
ROUNDS=${1:-5}
BUILD=${2:-build}
if [ -z "${HALVIK_TEST_SESSION:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-test-session" env QT_QPA_PLATFORM=xcb "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/program.sh"
bench_need_built halvik-devserver halvik-drive
FOLDERS=10

bench_server_start
program_start_trayer

# Ten folders of 20 small files each on the server.
W=$(program_world folders)
program_set_up "$W" "$WORK/sync" /f0
program_add_folders "$W" $((FOLDERS - 1))
for n in $(seq 0 $((FOLDERS - 1))); do
  for i in $(seq 20); do printf 'file %d of f%d\n' "$i" "$n" | bench_curl -f -T - "$DAV/f$n/file$i.txt" -o /dev/null; done
done
# A first start syncs everything down; the timed starts find it in sync.
program_start "$W"
for _ in $(seq 600); do
  [ "$(find "$WORK" -maxdepth 1 -name 'sync*' -type d | wc -l)" -ge "$FOLDERS" ] &&
    [ "$(find "$WORK"/sync* -name 'file*.txt' | wc -l)" -ge $((FOLDERS * 20)) ] && break
  sleep 0.2
done
program_stop "$W"
echo "$(find "$WORK"/sync* -name 'file*.txt' | wc -l) files in $FOLDERS folders synced"

E=$(program_world empty)
clk=$(getconf CLK_TCK)

# start WORLD: prints "<ms to icon> <cpu ms at icon> <ms to all folders synced or ->"
start_once() {
  local w=$1 t icon cpu synced=-
  rm -f "$w/program.log"
  t=$(date +%s%N)
  program_start "$w"
  until [ "$(program_tray_icons)" -ge 1 ]; do
    kill -0 "$PROGRAM_PID" 2>/dev/null || { echo "the program ended:" >&2; cat "$w/out.log" >&2; exit 1; }
    sleep 0.01
  done
  icon=$(ms_since "$t")
  cpu=$(awk -v hz="$clk" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$PROGRAM_PID/stat")
  if [ "$w" = "$W" ]; then
    for _ in $(seq 3000); do
      [ "$(grep -c 'SyncEngine finished without problem' "$w/program.log" 2>/dev/null)" -ge "$FOLDERS" ] && { synced=$(ms_since "$t"); break; }
      sleep 0.02
    done
  fi
  program_stop "$w"
  echo "$icon $cpu $synced"
}

echo "round  program 1 account/$FOLDERS folders: icon ms, cpu ms, all synced ms | no account: icon ms, cpu ms | load"
best_a=; best_e=
for r in $(seq "$ROUNDS"); do
  load=$(bench_load)
  if [ $((r % 2)) -eq 1 ]; then
    read -r a_icon a_cpu a_sync < <(start_once "$W")
    read -r e_icon e_cpu _ < <(start_once "$E")
  else
    read -r e_icon e_cpu _ < <(start_once "$E")
    read -r a_icon a_cpu a_sync < <(start_once "$W")
  fi
  printf '%5d  %6d %6d %8s | %6d %6d | %s\n' "$r" "$a_icon" "$a_cpu" "$a_sync" "$e_icon" "$e_cpu" "$load"
  if [ -z "$best_a" ] || [ "$a_icon" -lt "$best_a" ]; then best_a=$a_icon; fi
  if [ -z "$best_e" ] || [ "$e_icon" -lt "$best_e" ]; then best_e=$e_icon; fi
done
printf 'best start to tray: %d ms with 1 account and %d folders, %d ms with no account (ratio %s)\n' \
  "$best_a" "$FOLDERS" "$best_e" "$(bench_div "$best_a" "$best_e")"
