#!/usr/bin/env bash
# The whole sync driver on a tree of 100,000 small files against the
# development server on loopback HTTP: the initial upload, then runs with
# nothing to do next to find(1) listing the same tree with sizes and times,
# then the initial download of the same tree into an empty folder. Times and
# the driver's peak memory (resident set, from /usr/bin/time) for each run.
#
#   bench/sync_noop_100k.sh [COUNT] [build folder] [no-op runs]
#
# A no-op run is a whole process: connection check, journal, discovery of
# every local folder (as after a restart; the server answers one listing,
# the root, whose ETag has not changed), propagation of nothing, and the
# journal's wrap-up. find and the driver alternate; the best of each counts.
COUNT=${1:-100000}
BUILD=${2:-build}
RUNS=${3:-3}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool /usr/bin/time time

TREE="$WORK/tree"
bench_make_tree "$TREE" "$COUNT"
bench_server_start

expect_summary() { # timing file, pattern of the summary line
  grep -Eq "$2" "$1.log" && grep -q ': done$' "$1.log" || { echo "unexpected run:" >&2; cat "$1.log" >&2; exit 1; }
}

echo "$COUNT files in folders of 100"
before=$(bench_load)
bench_timed "$WORK/t.initial" "${DRIVER[@]}" "$TREE" "$URL"
expect_summary "$WORK/t.initial" "^downloaded 0, uploaded [0-9]+, .* errors 0$"
read -r up up_kib <"$WORK/t.initial"
printf 'initial upload:   %7.2f s, peak %4d MiB   (%s before, %s after)\n' "$up" $((up_kib / 1024)) "$before" "$(bench_load)"

# Warm the cache once so both sides read from memory.
find "$TREE" >/dev/null
best_find=
best_sync=
peak=0
for run in $(seq "$RUNS"); do
  before=$(bench_load)
  t=$(date +%s%N)
  find "$TREE" -printf '%s %T@\n' >/dev/null
  find_ms=$(ms_since "$t")
  bench_timed "$WORK/t.noop" "${DRIVER[@]}" "$TREE" "$URL"
  expect_summary "$WORK/t.noop" "^downloaded 0, uploaded 0, removed locally 0, removed on the server 0, moved 0, conflicts 0, skipped 0, errors 0$"
  read -r s kib <"$WORK/t.noop"
  sync_ms=$(python3 -c "print(round($s * 1000))")
  printf 'no-op run %d:      driver %6d ms, peak %4d MiB;  find %6d ms   (%s)\n' "$run" "$sync_ms" $((kib / 1024)) "$find_ms" "$before"
  if [ -z "$best_find" ] || [ "$find_ms" -lt "$best_find" ]; then best_find=$find_ms; fi
  if [ -z "$best_sync" ] || [ "$sync_ms" -lt "$best_sync" ]; then best_sync=$sync_ms; fi
  if [ "$kib" -gt "$peak" ]; then peak=$kib; fi
done
printf 'no-op best:       driver %6d ms, find %6d ms, driver/find %s; peak %d MiB\n' \
  "$best_sync" "$best_find" "$(bench_div "$best_sync" "$best_find")" $((peak / 1024))

mkdir "$WORK/down"
before=$(bench_load)
bench_timed "$WORK/t.down" "${DRIVER[@]}" "$WORK/down" "$URL"
expect_summary "$WORK/t.down" "^downloaded [0-9]+, uploaded 0, .* errors 0$"
read -r down down_kib <"$WORK/t.down"
printf 'initial download: %7.2f s, peak %4d MiB   (%s before, %s after)\n' "$down" $((down_kib / 1024)) "$before" "$(bench_load)"
diff -r --exclude='.sync_*' "$TREE" "$WORK/down" >/dev/null || { echo "the download differs from the tree" >&2; exit 1; }
