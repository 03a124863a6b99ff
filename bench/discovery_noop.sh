#!/usr/bin/env bash
# Discovery of an unchanged tree (journal, local folder and the development
# server in process all agree) against find(1) listing the same tree with
# sizes and times, in one run.
#
#   bench/discovery_noop.sh [build-dir] [files]
#
# The tree: <files> small files in folders of 100.
BUILD=${1:-build}
COUNT=${2:-100000}
. "$(dirname "$0")/common.sh"
bench_need_built bench_discovery_noop
bench_need_tool /usr/bin/time time
TREE="$WORK/tree"
bench_make_tree "$TREE" "$COUNT"

# Warm the cache once so both sides read from memory.
find "$TREE" >/dev/null

echo "$(bench_load) before"
for round in 1 2 3; do
  bench_timed_cpu "$WORK/t.find" find "$TREE" -printf '%s %T@\n'
  read -r ms cpu < <(bench_ms_cpu "$WORK/t.find")
  echo "find -printf '%s %T@' (round $round): $ms ms (cpu $cpu ms)"
done
echo "discovery, nothing to do (3 runs)"
"$BUILD/bin/bench_discovery_noop" "$TREE" 3 2>/dev/null
echo "$(bench_load) after"
