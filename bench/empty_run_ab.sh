#!/bin/bash
# The sync driver's run over an empty folder, two builds alternated run by run
# on one development server, beside curl fetching status.php (one process, one
# request) and /bin/true (what starting any process costs here): best, median
# and mean wall time, median CPU time (the kernel's accounting of the finished
# child) and page faults of each. One untimed run of each first (the driver's
# builds the folder's journal). Each process is timed by bench/startup_timer.py
# from just before posix_spawn to just after wait4, nothing else in between: no
# /usr/bin/time and no fork of a shell, whose own start would land in the wall
# time (see bench/startup_timer.py).
#
#   bench/empty_run_ab.sh [RUNS] [BUILD] [BASELINE]   (default 30 build /work/main/build)
RUNS=${1:-30}
BUILD=${2:-build}
BASELINE=${3:-/work/main/build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-syncdriver
bench_server_start
bench_mkcol empty
mkdir -p "$WORK/this" "$WORK/base"
NOOP="^downloaded 0, uploaded 0, removed locally 0, removed on the server 0, moved 0, conflicts 0, skipped 0, errors 0$"
run() { # NAME DRIVER FOLDER: the timer's arguments for one build's empty run
  printf '%s\0' -- "$1" @out="$WORK/$3.log" @expect="$NOOP" "$2" "${DRIVER[@]:1}" --remote-folder /empty "$WORK/$3" "$URL"
}
echo "load: $(cat /proc/loadavg)"
mapfile -d '' args < <(run this "$BUILD/bin/halvik-syncdriver" this; run base "$BASELINE/bin/halvik-syncdriver" base)
python3 "$BENCH_DIR/startup_timer.py" --runs "$RUNS" "${args[@]}" \
  -- curl curl -sS -o /dev/null "$URL/status.php" -- /bin/true /bin/true
echo "load: $(cat /proc/loadavg)"
