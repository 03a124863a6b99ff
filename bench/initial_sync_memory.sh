#!/usr/bin/env bash
# Peak memory of initial syncs: for each size, a tree of small files (folders
# of 100) uploaded by the sync driver into an empty server folder, then
# downloaded into an empty local folder, each a whole process. Beside each
# figure: its time, CPU time, memory per item, and the machine's load; the
# yardstick is the memory the driver holds with nothing to do on the same
# tree (a no-op run right after the upload), which every run needs anyway.
#
# The peak is the driver process's peak resident set (GNU time's %M, in KiB
# of 1024 bytes), printed in decimal megabytes (1,000,000 bytes), the unit of
# the targets, with MiB beside it; at the sizes a target names (150 MB at
# 100,000 files, 250 MB at 300,000) the line says whether the peak is within.
#
#   bench/initial_sync_memory.sh [build folder] [COUNT...]   (default 100000 300000)
BUILD=${1:-build}
shift || true
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(100000 300000)
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool /usr/bin/time time

# target_mb COUNT: the peak the targets allow at that many files, if any.
target_mb() {
  case $1 in
    100000) echo 150 ;;
    300000) echo 250 ;;
  esac
}

report() { # label, timing file, item count
  local ms cpu kib bytes target verdict=
  read -r ms cpu < <(bench_ms_cpu "$2")
  kib=$(cut -d' ' -f2 "$2")
  bytes=$((kib * 1024))
  target=$(target_mb "$3")
  if [ -n "$target" ] && [ "$1" != "no-op run (yardstick)" ]; then
    if [ "$bytes" -le $((target * 1000000)) ]; then verdict="within $target MB"; else verdict="ABOVE $target MB"; fi
  fi
  printf '%-26s %9d ms (cpu %d ms), peak RSS %6s MB (%s MiB) = %d bytes per item %s  (%s)\n' \
    "$1" "$ms" "$cpu" "$(bench_div "$bytes" 1000000 1)" "$(bench_div "$bytes" 1048576 1)" $((bytes / $3)) \
    "${verdict:+[$verdict] }" "$(bench_load)"
}
check() { # timing file, pattern
  grep -Eq "$2" "$1.log" && grep -q ': done$' "$1.log" || { echo "unexpected run:" >&2; cat "$1.log" >&2; exit 1; }
}

for count in "${COUNTS[@]}"; do
  echo "== $count files in folders of 100"
  rm -rf "$WORK/tree" "$WORK/down"
  bench_make_tree "$WORK/tree" "$count"
  bench_server_start
  bench_timed_cpu "$WORK/t.up" "${DRIVER[@]}" "$WORK/tree" "$URL"
  check "$WORK/t.up" "^downloaded 0, uploaded [0-9]+, .* errors 0$"
  report "initial upload" "$WORK/t.up" "$count"
  bench_timed_cpu "$WORK/t.noop" "${DRIVER[@]}" "$WORK/tree" "$URL"
  check "$WORK/t.noop" "^downloaded 0, uploaded 0, .* errors 0$"
  report "no-op run (yardstick)" "$WORK/t.noop" "$count"
  mkdir "$WORK/down"
  bench_timed_cpu "$WORK/t.down" "${DRIVER[@]}" "$WORK/down" "$URL"
  check "$WORK/t.down" "^downloaded [0-9]+, uploaded 0, .* errors 0$"
  report "initial download" "$WORK/t.down" "$count"
  diff -r --exclude='.sync_*' "$WORK/tree" "$WORK/down" >/dev/null || { echo "the download differs from the tree" >&2; exit 1; }
  base=$(cut -d' ' -f2 "$WORK/t.noop")
  printf 'above the no-op run: upload %d bytes per item, download %d bytes per item\n' \
    $((($(cut -d' ' -f2 "$WORK/t.up") - base) * 1024 / count)) $((($(cut -d' ' -f2 "$WORK/t.down") - base) * 1024 / count))
  bench_server_stop
done
