#!/usr/bin/env bash
# The sync driver's initial upload and download of small files under several
# environment settings, alternated round by round against one development
# server (settings of the transfer lanes and the parallel requests, say).
#
#   VARIANTS="A=FOO=1 B=FOO=1,BAR=2" bench/small_files_variants.sh [COUNT] [ROUNDS] [build]
#
# Each variant is NAME=VAR=VALUE[,VAR=VALUE...] ("NAME=" for none); a variant
# may name another build with BUILD=<folder>. Prints wall and CPU seconds of
# every run (and the main thread's CPU seconds) and the means per variant.
COUNT=${1:-3000}
ROUNDS=${2:-3}
BUILD=${3:-build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool /usr/bin/time time
VARIANTS=${VARIANTS:-"main= "}

bench_make_tree "$WORK/source" "$COUNT" 4096
bench_server_start
bench_mkcol seed
cp -a "$WORK/source" "$WORK/seed"
"${DRIVER[@]}" --remote-folder /seed "$WORK/seed" "$URL" >/dev/null 2>&1

run_variant() { # name spec round
  local name=$1 spec=$2 round=$3 envs=() build=$BUILD kv
  IFS=, read -ra kvs <<<"$spec"
  for kv in "${kvs[@]}"; do
    [ -n "$kv" ] || continue
    if [ "${kv%%=*}" = BUILD ]; then build=${kv#BUILD=}; else envs+=("$kv"); fi
  done
  local drv=("$build/bin/halvik-syncdriver" --user "$BENCH_USER" --password-file "$WORK/password")
  # timed_run FOLDER REMOTE: wall and CPU into $WORK/t, the main thread's CPU
  # seconds (user + system, sampled from /proc until the driver ends) into MAIN_CPU.
  timed_run() {
    /usr/bin/time -f '%e %U %S' -o "$WORK/t" env "${envs[@]}" "${drv[@]}" --remote-folder "$2" "$1" "$URL" >"$WORK/log" 2>&1 &
    local tpid=$! dpid= ticks=0 t
    while kill -0 "$tpid" 2>/dev/null; do
      [ -n "$dpid" ] || dpid=$(pgrep -P "$tpid" | head -1 || true)
      if [ -n "$dpid" ] && t=$(awk '{print $14 + $15}' "/proc/$dpid/task/$dpid/stat" 2>/dev/null); then ticks=$t; fi
      sleep 0.02
    done
    wait "$tpid" || { tail "$WORK/log"; exit 1; }
    MAIN_CPU=$(python3 -c "print(round($ticks / $(getconf CLK_TCK), 2))")
  }
  cp -a "$WORK/source" "$WORK/up-$name-$round"
  bench_mkcol "up-$name-$round"
  timed_run "$WORK/up-$name-$round" "/up-$name-$round"
  read -r w u s <"$WORK/t"; echo "$name up $w $(python3 -c "print(round($u+$s,2))") $MAIN_CPU" | tee -a "$WORK/results"
  mkdir "$WORK/down-$name-$round"
  timed_run "$WORK/down-$name-$round" /seed
  diff -r --exclude='.sync_*' "$WORK/source" "$WORK/down-$name-$round" >/dev/null || { echo "download of $name differs" >&2; exit 1; }
  read -r w u s <"$WORK/t"; echo "$name down $w $(python3 -c "print(round($u+$s,2))") $MAIN_CPU" | tee -a "$WORK/results"
  rm -rf "$WORK/up-$name-$round" "$WORK/down-$name-$round"
}

read -ra specs <<<"$VARIANTS"
echo "$COUNT files of 0-4 KiB, $ROUNDS rounds, $(bench_load)"
for round in $(seq "$ROUNDS"); do
  n=${#specs[@]}
  for i in $(seq 0 $((n - 1))); do
    # The order turns each round.
    spec=${specs[$(((i + round - 1) % n))]}
    run_variant "${spec%%=*}" "${spec#*=}" "$round"
  done
  echo "  after round $round: $(bench_load)"
done
python3 - "$WORK/results" <<'PY'
import sys, collections
d = collections.defaultdict(list)
for line in open(sys.argv[1]):
    name, way, wall, cpu, main = line.split()
    d[(name, way)].append((float(wall), float(cpu), float(main)))
for (name, way), v in sorted(d.items()):
    mean = lambda k: sum(x[k] for x in v) / len(v)
    print(f"{name:>12} {way:>4}: wall mean {mean(0):.2f} s ({', '.join(f'{x[0]:.2f}' for x in v)}), CPU mean {mean(1):.2f} s, main thread {mean(2):.2f} s ({', '.join(f'{x[2]:.2f}' for x in v)})")
PY
