#!/usr/bin/env bash
# What durability costs the sync driver: the same transfers with its flushes
# (downloaded files and their folders written through before the journal
# records them, the journal's own syncs) and with every flush taken away
# (fsync, fdatasync, syncfs and the like made no-ops by eatmydata: a driver
# that leaves writing back to the kernel, as it did before the flushes came),
# side by side against the same server in the same rounds, the order of the
# two alternating:
#   - initial upload and initial download of COUNT files of 0 to 4 KiB in
#     folders of 100 (default 10,000);
#   - upload and download of one file of SIZE_MIB (default 1 GiB).
# The disk is written through (`sync`) before every timed run, so that no run
# pays for what an earlier one left unwritten. Wall time of each run; medians
# of ROUNDS (default 3) with the load of each round.
#
#   bench/durability_cost.sh [COUNT] [SIZE_MIB] [ROUNDS] [build folder]
COUNT=${1:-10000}
SIZE_MIB=${2:-1024}
ROUNDS=${3:-3}
BUILD=${4:-build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool eatmydata eatmydata
bench_need_tool /usr/bin/time time

bench_make_tree "$WORK/small" "$COUNT" 4096
mkdir "$WORK/large"
head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/large/big.bin"
# An older modification time: the driver leaves a file alone that changed a moment ago.
touch -d '1 hour ago' "$WORK/large/big.bin"
bench_server_start

# timed NAME COMMAND...: one run's wall seconds appended to $WORK/NAME.times.
timed() {
  local name=$1
  shift
  sync
  /usr/bin/time -f '%e' -o "$WORK/t" "$@" >"$WORK/t.log" 2>&1 || { echo "failed: $*" >&2; tail -20 "$WORK/t.log" >&2; exit 1; }
  cat "$WORK/t" >>"$WORK/$name.times"
}

# one VARIANT ROUND: the four transfers of one variant ("flushes" or "no-flushes").
one() {
  local variant=$1 round=$2 prefix=()
  [ "$variant" = flushes ] || prefix=(eatmydata)
  local tag="$variant-$round"
  cp -a "$WORK/small" "$WORK/small-up-$tag"
  bench_mkcol "small-$tag"
  timed "$variant.small-up" "${prefix[@]}" "${DRIVER[@]}" --remote-folder "/small-$tag" "$WORK/small-up-$tag" "$URL"
  mkdir "$WORK/small-down-$tag"
  timed "$variant.small-down" "${prefix[@]}" "${DRIVER[@]}" --remote-folder "/small-$tag" "$WORK/small-down-$tag" "$URL"
  diff -r --exclude='.sync_*' "$WORK/small" "$WORK/small-down-$tag" >/dev/null || { echo "small-file download differs" >&2; exit 1; }
  mkdir "$WORK/large-up-$tag" "$WORK/large-down-$tag"
  ln "$WORK/large/big.bin" "$WORK/large-up-$tag/big.bin"
  bench_mkcol "large-$tag"
  timed "$variant.large-up" "${prefix[@]}" "${DRIVER[@]}" --remote-folder "/large-$tag" "$WORK/large-up-$tag" "$URL"
  timed "$variant.large-down" "${prefix[@]}" "${DRIVER[@]}" --remote-folder "/large-$tag" "$WORK/large-down-$tag" "$URL"
  cmp -s "$WORK/large/big.bin" "$WORK/large-down-$tag/big.bin" || { echo "large download differs" >&2; exit 1; }
  # The server keeps files in memory: each copy goes once read.
  bench_curl -X DELETE "$DAV/small-$tag" -o /dev/null
  bench_curl -X DELETE "$DAV/large-$tag" -o /dev/null
  rm -rf "$WORK/small-up-$tag" "$WORK/small-down-$tag" "$WORK/large-up-$tag" "$WORK/large-down-$tag"
}

echo "$COUNT files of 0-4 KiB and one file of $SIZE_MIB MiB, plain HTTP on loopback; $ROUNDS rounds; $(nproc) cores"
loads=()
for round in $(seq "$ROUNDS"); do
  before=$(cut -d' ' -f1 /proc/loadavg)
  if [ $((round % 2)) -eq 1 ]; then
    one flushes "$round"; one no-flushes "$round"
  else
    one no-flushes "$round"; one flushes "$round"
  fi
  after=$(cut -d' ' -f1 /proc/loadavg)
  loads+=("$before to $after")
  echo "round $round: load $before to $after"
  for what in small-up small-down large-up large-down; do
    printf '  %-10s with flushes %7.2f s   without %7.2f s\n' "$what" \
      "$(tail -1 "$WORK/flushes.$what.times")" "$(tail -1 "$WORK/no-flushes.$what.times")"
  done
done

echo "medians of $ROUNDS rounds (loads: ${loads[*]})"
python3 - "$WORK" "$COUNT" "$SIZE_MIB" <<'PY'
import statistics, sys
work, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def times(name):
    return [float(t) for t in open(f"{work}/{name}.times").read().split()]
for what, unit in (("small-up", "files/s"), ("small-down", "files/s"), ("large-up", "MiB/s"), ("large-down", "MiB/s")):
    w, wo = times(f"flushes.{what}"), times(f"no-flushes.{what}")
    mw, mwo = statistics.median(w), statistics.median(wo)
    amount = count if unit == "files/s" else size
    print(f"  {what:10} with flushes {mw:7.2f} s ({min(w):.2f} to {max(w):.2f}, {amount / mw:.0f} {unit})"
          f"   without {mwo:7.2f} s ({min(wo):.2f} to {max(wo):.2f}, {amount / mwo:.0f} {unit})   cost {100 * (mw / mwo - 1):+.0f}%")
PY
