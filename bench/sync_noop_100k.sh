#!/usr/bin/env bash
# The whole sync driver on a tree of small files against the development
# server on loopback HTTP, each figure beside a yardstick in the same run,
# with its CPU time and the machine's load:
#  - start-up: a run of an empty folder against an empty server folder (best
#    of 5), beside curl fetching status.php (one process, one request), both
#    timed around the process itself (see below);
#  - the initial upload;
#  - the first run after it (the journal then knows the server's permissions
#    and folder ETags, so it is a no-op too), beside the best no-op run;
#  - runs with nothing to do, alternating with find(1) listing the tree with
#    sizes and times (best of each);
#  - the initial download into an empty folder.
#
#   bench/sync_noop_100k.sh [COUNT] [build folder] [no-op runs]
#   BASELINE=<other build folder> bench/sync_noop_100k.sh ...  (also both
#   builds' no-op runs alternated, see the end)
#
# A no-op run is a whole process: connection check, journal, discovery of
# every local folder (as after a restart; the server answers one listing,
# the root, whose ETag has not changed), propagation of nothing, and the
# journal's wrap-up.
COUNT=${1:-100000}
BUILD=${2:-build}
RUNS=${3:-3}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool /usr/bin/time time

TREE="$WORK/tree"
bench_make_tree "$TREE" "$COUNT"
bench_server_start

NOOP="^downloaded 0, uploaded 0, removed locally 0, removed on the server 0, moved 0, conflicts 0, skipped 0, errors 0$"
expect_summary() { # timing file, pattern of the summary line
  grep -Eq "$2" "$1.log" && grep -q ': done$' "$1.log" || { echo "unexpected run:" >&2; cat "$1.log" >&2; exit 1; }
}
# timed NAME PATTERN COMMAND...: sets MS, CPU and KIB of the run. The wall
# time is taken to the millisecond around the run by the shell itself (time(1)
# gives tens of milliseconds, too coarse for runs of a few of them); the CPU
# time and the peak memory are time's.
timed() {
  local name=$1 pattern=$2 start
  shift 2
  start=${EPOCHREALTIME/[.,]/}
  bench_timed_cpu "$WORK/t.$name" "$@"
  local wall=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
  [ -z "$pattern" ] || expect_summary "$WORK/t.$name" "$pattern"
  read -r MS CPU < <(bench_ms_cpu "$WORK/t.$name")
  MS=$wall
  KIB=$(cut -d' ' -f2 "$WORK/t.$name")
}

# The start-up figures are taken around the process itself (bench_direct):
# wall time by the shell from just before its start to just after its end,
# CPU time from the shell's children's times. Under /usr/bin/time (as the
# other figures are, for their peak memory) the wall time also held time's own
# exec and loading: about 10 ms here, where page faults are slow, for the
# driver and for curl alike, so that a 30 ms start read as 40 (see
# bench/README.md, "Loading and measuring start-up"). curl, one process
# making one request, is the yardstick measured the same way. Both are also
# run the old way, for comparison with figures taken before.
echo "== start-up: an empty folder against an empty server folder (best of 5)"
bench_mkcol empty
mkdir "$WORK/empty"
best_empty= best_empty_cpu= best_curl= best_curl_cpu=
old_empty= old_empty_cpu= old_curl= old_curl_cpu=
for run in 1 2 3 4 5; do
  bench_direct "$WORK/t.empty" "${DRIVER[@]}" --remote-folder /empty "$WORK/empty" "$URL"
  expect_summary "$WORK/t.empty" "$NOOP"
  if [ -z "$best_empty" ] || [ "$DIRECT_US" -lt "$best_empty" ]; then best_empty=$DIRECT_US best_empty_cpu=$DIRECT_CPU_US; fi
  bench_direct "$WORK/t.curl" curl -sS -o /dev/null "$URL/status.php"
  if [ -z "$best_curl" ] || [ "$DIRECT_US" -lt "$best_curl" ]; then best_curl=$DIRECT_US best_curl_cpu=$DIRECT_CPU_US; fi
  timed empty "$NOOP" "${DRIVER[@]}" --remote-folder /empty "$WORK/empty" "$URL"
  if [ -z "$old_empty" ] || [ "$MS" -lt "$old_empty" ]; then old_empty=$MS old_empty_cpu=$CPU; fi
  timed curl "" curl -sS -o /dev/null "$URL/status.php"
  if [ -z "$old_curl" ] || [ "$MS" -lt "$old_curl" ]; then old_curl=$MS old_curl_cpu=$CPU; fi
done
printf 'empty run:        driver %5s ms (cpu %s ms); curl status.php %s ms (cpu %s ms)   (%s)\n' \
  "$(bench_us_ms "$best_empty")" "$(bench_us_ms "$best_empty_cpu")" "$(bench_us_ms "$best_curl")" \
  "$(bench_us_ms "$best_curl_cpu")" "$(bench_load)"
printf '  under time(1):  driver %5d ms (cpu %d ms); curl status.php %d ms (cpu %d ms)\n' \
  "$old_empty" "$old_empty_cpu" "$old_curl" "$old_curl_cpu"
bench_curl -f -X DELETE "$DAV/empty" -o /dev/null

echo "== $COUNT files in folders of 100"
before=$(bench_load)
timed initial "^downloaded 0, uploaded [0-9]+, .* errors 0$" "${DRIVER[@]}" "$TREE" "$URL"
printf 'initial upload:   %8d ms (cpu %d ms), peak %4d MiB   (%s before, %s after)\n' "$MS" "$CPU" $((KIB / 1024)) "$before" "$(bench_load)"

# Warm the cache once so both sides read from memory.
find "$TREE" >/dev/null
before=$(bench_load)
timed after "$NOOP" "${DRIVER[@]}" "$TREE" "$URL"
after_ms=$MS after_cpu=$CPU after_kib=$KIB
printf 'run after upload: %8d ms (cpu %d ms), peak %4d MiB   (%s)\n' "$after_ms" "$after_cpu" $((after_kib / 1024)) "$before"

best_find= best_find_cpu= best_sync= best_sync_cpu=
peak=0
for run in $(seq "$RUNS"); do
  before=$(bench_load)
  timed find "" find "$TREE" -printf '%s %T@\n'
  find_ms=$MS find_cpu=$CPU
  timed noop "$NOOP" "${DRIVER[@]}" "$TREE" "$URL"
  printf 'no-op run %d:      driver %6d ms (cpu %d ms), peak %4d MiB;  find %6d ms (cpu %d ms)   (%s)\n' \
    "$run" "$MS" "$CPU" $((KIB / 1024)) "$find_ms" "$find_cpu" "$before"
  if [ -z "$best_find" ] || [ "$find_ms" -lt "$best_find" ]; then best_find=$find_ms best_find_cpu=$find_cpu; fi
  if [ -z "$best_sync" ] || [ "$MS" -lt "$best_sync" ]; then best_sync=$MS best_sync_cpu=$CPU; fi
  if [ "$KIB" -gt "$peak" ]; then peak=$KIB; fi
done
printf 'no-op best:       driver %6d ms (cpu %d ms), find %6d ms (cpu %d ms), driver/find %s; peak %d MiB\n' \
  "$best_sync" "$best_sync_cpu" "$best_find" "$best_find_cpu" "$(bench_div "$best_sync" "$best_find")" $((peak / 1024))
printf 'run after upload / best no-op: %s\n' "$(bench_div "$after_ms" "$best_sync")"

# BASELINE=<other build folder>: the same no-op runs again, this build and the
# other one's driver alternated round by round (the order flips every round)
# with find(1) in every round, on the same tree and journal (both builds must
# read the same journal schema); best and median of each.
if [ -n "${BASELINE:-}" ]; then
  [ -x "$BASELINE/bin/halvik-syncdriver" ] || { echo "no driver in $BASELINE" >&2; exit 2; }
  BASE_DRIVER=("$BASELINE/bin/halvik-syncdriver" "${DRIVER[@]:1}")
  finds=() ours=() theirs=()
  for run in $(seq "$RUNS"); do
    timed find "" find "$TREE" -printf '%s %T@\n'
    finds+=("$MS")
    if [ $((run % 2)) = 1 ]; then
      timed noop "$NOOP" "${DRIVER[@]}" "$TREE" "$URL"; ours+=("$MS")
      timed base "$NOOP" "${BASE_DRIVER[@]}" "$TREE" "$URL"; theirs+=("$MS")
    else
      timed base "$NOOP" "${BASE_DRIVER[@]}" "$TREE" "$URL"; theirs+=("$MS")
      timed noop "$NOOP" "${DRIVER[@]}" "$TREE" "$URL"; ours+=("$MS")
    fi
  done
  python3 - "$BUILD" "$BASELINE" "${finds[*]}" "${ours[*]}" "${theirs[*]}" "$(bench_load)" <<'PY'
import statistics as st, sys
build, baseline, load = sys.argv[1], sys.argv[2], sys.argv[6]
f, o, t = ([int(x) for x in a.split()] for a in sys.argv[3:6])
for name, v in (("find", f), (build, o), (baseline, t)):
    print(f"alternated {name}: best {min(v)} ms, median {st.median(v)} ms")
for name, v in ((build, o), (baseline, t)):
    print(f"alternated {name} / find: best {min(v) / min(f):.2f}, median {st.median(v) / st.median(f):.2f}   ({load})")
PY
fi

mkdir "$WORK/down"
before=$(bench_load)
timed down "^downloaded [0-9]+, uploaded 0, .* errors 0$" "${DRIVER[@]}" "$WORK/down" "$URL"
printf 'initial download: %8d ms (cpu %d ms), peak %4d MiB   (%s before, %s after)\n' "$MS" "$CPU" $((KIB / 1024)) "$before" "$(bench_load)"
diff -r --exclude='.sync_*' "$TREE" "$WORK/down" >/dev/null || { echo "the download differs from the tree" >&2; exit 1; }
