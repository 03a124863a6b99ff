#!/usr/bin/env bash
# The activities window's list scrolled under Xvfb (60 pixels per 16 ms tick): frame
# intervals (QQuickWindow::frameSwapped) with COUNT entries next to an empty
# list (the yardstick), alternating, ROUNDS rounds; a stall is an interval
# over 50 ms. CPU time of each run and the machine's load beside it.
#
#   flock /work/wt/bench.lock bench/activity_scroll.sh [COUNT] [build folder] [ROUNDS] [SECONDS]
#
# Build `bench_activity_scroll` first (`ninja -C build bench_activity_scroll`).
COUNT=${1:-5000}
BUILD=${2:-build}
ROUNDS=${3:-2}
SECONDS_EACH=${4:-6}
if [ -z "${HALVIK_TEST_SESSION:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-test-session" env QT_QPA_PLATFORM=xcb "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
bench_need_built bench_activity_scroll

for r in $(seq "$ROUNDS"); do
  for n in 0 "$COUNT"; do
    load=$(bench_load)
    result=$(QT_LOGGING_RULES="*.debug=false;*.info=false" "$BUILD/bin/bench_activity_scroll" "$n" "$SECONDS_EACH" 2>"$WORK/err" | tail -1) ||
      { cat "$WORK/err" >&2; exit 1; }
    printf 'round %d, %5d entries: %s   (%s)\n' "$r" "$n" "$result" "$load"
  done
done
