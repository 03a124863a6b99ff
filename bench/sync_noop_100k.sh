#!/usr/bin/env bash
# The whole sync driver on a tree of small files against the development
# server on loopback HTTP, each figure beside a yardstick in the same run,
# with its CPU time and the machine's load:
#  - start-up: a run of an empty folder against an empty server folder (best
#    and median of STARTUP_RUNS, default 20), beside curl fetching status.php
#    (one process, one request) and /bin/true, all timed around the process
#    itself, alternated run by run (see below);
#  - the initial upload;
#  - the first run after it (the journal then knows the server's permissions
#    and folder ETags, so it is a no-op too), beside the best no-op run;
#  - runs with nothing to do, alternating with find(1) listing the tree with
#    sizes and times, and with sizes only (a walk that stats every entry);
#    best, median and 95th percentile of each;
#  - the initial download into an empty folder.
#
#   bench/sync_noop_100k.sh [COUNT] [build folder] [no-op runs]
#   STARTUP_RUNS=<n> bench/sync_noop_100k.sh ...  (start-up runs of each)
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
STARTUP_RUNS=${STARTUP_RUNS:-20}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool /usr/bin/time time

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

# Start-up, before the tree is made so that nothing of the bench's own is
# still settling. bench/startup_timer.py times each process from just before
# posix_spawn to just after wait4, nothing else in the window: the driver's
# empty run, curl fetching status.php (the yardstick: one process, one
# request) and /bin/true (the floor: what starting any process costs here,
# the timer's own part included), alternated run by run after one untimed
# run of each (the first run builds the folder's journal). Best and median.
# Timed from the shell instead, each process carried the fork of the bench's
# shell (its copy-on-write faults), several ms more than a launcher's spawn;
# under /usr/bin/time, time's own start as well (bench/startup_timer.py).
echo "== start-up: an empty folder against an empty server folder ($STARTUP_RUNS runs alternated with curl and /bin/true)"
bench_mkcol empty
mkdir "$WORK/empty"
echo "load before: $(bench_load)"
python3 "$BENCH_DIR/startup_timer.py" --runs "$STARTUP_RUNS" \
  -- "empty run" @out="$WORK/t.empty.log" @expect="$NOOP" @expect=": done$" "${DRIVER[@]}" --remote-folder /empty "$WORK/empty" "$URL" \
  -- "curl status.php" curl -sS -o /dev/null "$URL/status.php" \
  -- "/bin/true" /bin/true
echo "load after: $(bench_load)"
bench_curl -f -X DELETE "$DAV/empty" -o /dev/null

echo "== $COUNT files in folders of 100"
TREE="$WORK/tree"
bench_make_tree "$TREE" "$COUNT"
before=$(bench_load)
timed initial "^downloaded 0, uploaded [0-9]+, .* errors 0$" "${DRIVER[@]}" "$TREE" "$URL"
printf 'initial upload:   %8d ms (cpu %d ms), peak %4d MiB   (%s before, %s after)\n' "$MS" "$CPU" $((KIB / 1024)) "$before" "$(bench_load)"

# Warm the cache once so both sides read from memory.
find "$TREE" >/dev/null
before=$(bench_load)
timed after "$NOOP" "${DRIVER[@]}" "$TREE" "$URL"
after_ms=$MS after_cpu=$CPU after_kib=$KIB
printf 'run after upload: %8d ms (cpu %d ms), peak %4d MiB   (%s)\n' "$after_ms" "$after_cpu" $((after_kib / 1024)) "$before"

# Two yardsticks: find(1) printing sizes and times, and find(1) printing
# sizes only (a walk that stats every entry and formats nearly nothing).
# The order turns every run.
finds=() stats=() noops=() cpus=()
peak=0
for run in $(seq "$RUNS"); do
  before=$(bench_load)
  if [ $((run % 2)) = 1 ]; then
    timed find "" find "$TREE" -printf '%s %T@\n'; find_ms=$MS find_cpu=$CPU
    timed stat "" find "$TREE" -printf '%s\n'; stat_ms=$MS stat_cpu=$CPU
    timed noop "$NOOP" "${DRIVER[@]}" "$TREE" "$URL"
  else
    timed noop "$NOOP" "${DRIVER[@]}" "$TREE" "$URL"
    noop_ms=$MS noop_cpu=$CPU noop_kib=$KIB
    timed stat "" find "$TREE" -printf '%s\n'; stat_ms=$MS stat_cpu=$CPU
    timed find "" find "$TREE" -printf '%s %T@\n'; find_ms=$MS find_cpu=$CPU
    MS=$noop_ms CPU=$noop_cpu KIB=$noop_kib
  fi
  printf 'no-op run %d:      driver %6d ms (cpu %d ms), peak %4d MiB;  find %%s %%T@ %6d ms (cpu %d ms);  find %%s %6d ms (cpu %d ms)   (%s)\n' \
    "$run" "$MS" "$CPU" $((KIB / 1024)) "$find_ms" "$find_cpu" "$stat_ms" "$stat_cpu" "$before"
  finds+=("$find_ms") stats+=("$stat_ms") noops+=("$MS") cpus+=("$CPU")
  if [ "$KIB" -gt "$peak" ]; then peak=$KIB; fi
done
read -r best_sync < <(printf '%s\n' "${noops[@]}" | sort -n | head -1)
python3 - "${noops[*]}" "${cpus[*]}" "${finds[*]}" "${stats[*]}" "$((peak / 1024))" "$(bench_load)" <<'PY'
import statistics as st, sys
noop, cpu, find, stat = ([int(x) for x in a.split()] for a in sys.argv[1:5])
peak, load = sys.argv[5], sys.argv[6]
def p95(v):
    v = sorted(v); return v[min(len(v) - 1, round(0.95 * (len(v) - 1)))]
for name, v in (("driver", noop), ("driver cpu", cpu), ("find %s %T@", find), ("find %s", stat)):
    print(f"no-op {name:<12} best {min(v):6d} ms, median {st.median(v):8.1f} ms, p95 {p95(v):6d} ms")
print(f"no-op driver / find %s %T@: best {min(noop) / min(find):.2f}, median {st.median(noop) / st.median(find):.2f};"
      f" driver / find %s: best {min(noop) / min(stat):.2f}, median {st.median(noop) / st.median(stat):.2f}; peak {peak} MiB   ({load})")
PY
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
