#!/usr/bin/env bash
# The program's first download (MODE=down, the default) or first upload
# (MODE=up) of COUNT small files, this build's program beside BASE's (a copy
# of another build's bin folder), alternated round by round against one
# development server: wall time until every file is on the other side, the
# program's CPU time (user+system) and minor page faults at that moment, the
# time from the start to its first run's start (read from its log), and the
# machine's load. The program starts as a user starts it (default logging, a
# tray icon).
#
#   BASE=/tmp/base/bin [MODE=up] flock /work/wt/bench.lock bench/program_first_sync_ab.sh [COUNT] [build folder] [ROUNDS]
#
# Runs itself inside scripts/with-test-session (virtual display, keyring).
COUNT=${1:-10000}
BUILD=${2:-build}
ROUNDS=${3:-5}
MODE=${MODE:-down}
BASE=${BASE:?"set BASE to the bin folder of the other build"}
if [ -z "${HALVIK_TEST_SESSION:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-test-session" env QT_QPA_PLATFORM=xcb "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/program.sh"
bench_need_built halvik-devserver halvik-drive
PROGRAM_DEFAULT_LOGGING=1

DATA="$WORK/server-data"
FILES="$DATA/$BENCH_USER/files"
mkdir -p "$FILES"
bench_make_tree "$WORK/source" "$COUNT" 4096
cp -a "$WORK/source" "$FILES/seed"
bench_server_start --data "$DATA"
program_start_trayer
hz=$(getconf CLK_TCK)
count_files() { find "$1" -name 'file*.txt' -type f 2>/dev/null | wc -l; }
# first_run_ms WORLD T0: ms from T0 (ns since the epoch) to the first run the
# log shows starting after it (the account's set-up logs into the same folder).
first_run_ms() {
  zcat -f "$1"/conf/logs/* 2>/dev/null | grep -a "Start syncing" | awk '{print $1 " " $2}' |
    python3 -c "
import datetime, sys
t0 = int(sys.argv[1]) / 1e6
for line in sys.stdin:
    day, time = line.split()
    ms = datetime.datetime.strptime(day + ' ' + time, '%Y-%m-%d %H:%M:%S:%f').timestamp() * 1000
    if ms >= t0:
        print(round(ms - t0)); break
else:
    print(-1)" "$2"
}

one() { # NAME ROUND: "program" is this build, "base" is BASE
  local PROGRAM_BIN= w target t0 ms cpu faults first
  [ "$1" = program ] || PROGRAM_BIN=$BASE
  w=$(program_world "$1-$2")
  if [ "$MODE" = down ]; then
    program_set_up "$w" "$WORK/local-$1-$2" /seed
    target="$WORK/local-$1-$2"
  else
    program_set_up "$w" "$WORK/local-$1-$2" "/up-$1-$2"
    cp -a "$WORK/source/." "$WORK/local-$1-$2/"
    target="$FILES/up-$1-$2"
  fi
  t0=$(date +%s%N)
  program_start "$w"
  until [ "$(count_files "$target")" -ge "$COUNT" ]; do
    kill -0 "$PROGRAM_PID" 2>/dev/null || { echo "the program ended:" >&2; tail -20 "$w/out.log" >&2; exit 1; }
    sleep 0.1
  done
  ms=$(ms_since "$t0")
  read -r cpu faults < <(awk -v hz="$hz" '{printf "%.2f %d\n", ($14 + $15) / hz, $10}' "/proc/$PROGRAM_PID/stat")
  program_stop "$w"
  first=$(first_run_ms "$w" "$t0")
  printf '%-8s %s  wall %6d ms  CPU %6.2f s  minor faults %7d  first run after %4d ms  %s\n' "$1" "$MODE" "$ms" "$cpu" "$faults" "$first" "$(bench_load)"
  echo "$1 $ms $cpu $first" >>"$WORK/results"
  rm -rf "$WORK/local-$1-$2"
}

echo "$COUNT files of 0-4 KiB, first $MODE, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then one program "$round"; one base "$round"; else one base "$round"; one program "$round"; fi
done
python3 - "$WORK/results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, ms, cpu, first = line.split()
    rows.setdefault(name, []).append((int(ms), float(cpu), int(first)))
for name, runs in rows.items():
    print(f"{name:<8} median wall {statistics.median(r[0] for r in runs):.0f} ms, CPU {statistics.median(r[1] for r in runs):.2f} s, "
          f"first run after {statistics.median(r[2] for r in runs):.0f} ms")
PY
