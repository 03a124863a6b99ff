#!/usr/bin/env bash
# The sync driver's initial upload and download of small files under several
# environment settings, alternated round by round against one development
# server (settings of the transfer lanes and the parallel requests, say).
#
#   VARIANTS="A=FOO=1 B=FOO=1,BAR=2" bench/small_files_variants.sh [COUNT] [ROUNDS] [build]
#
# Each variant is NAME=VAR=VALUE[,VAR=VALUE...] ("NAME=" for none); a variant
# may name another build with BUILD=<folder>. Prints wall and CPU seconds of
# every run and the mean per variant.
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
  cp -a "$WORK/source" "$WORK/up-$name-$round"
  bench_mkcol "up-$name-$round"
  /usr/bin/time -f '%e %U %S' -o "$WORK/t" env "${envs[@]}" "${drv[@]}" --remote-folder "/up-$name-$round" "$WORK/up-$name-$round" "$URL" >"$WORK/log" 2>&1 || { tail "$WORK/log"; exit 1; }
  read -r w u s <"$WORK/t"; echo "$name up $w $(python3 -c "print(round($u+$s,2))")" | tee -a "$WORK/results"
  mkdir "$WORK/down-$name-$round"
  /usr/bin/time -f '%e %U %S' -o "$WORK/t" env "${envs[@]}" "${drv[@]}" --remote-folder /seed "$WORK/down-$name-$round" "$URL" >"$WORK/log" 2>&1 || { tail "$WORK/log"; exit 1; }
  diff -r --exclude='.sync_*' "$WORK/source" "$WORK/down-$name-$round" >/dev/null || { echo "download of $name differs" >&2; exit 1; }
  read -r w u s <"$WORK/t"; echo "$name down $w $(python3 -c "print(round($u+$s,2))")" | tee -a "$WORK/results"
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
    name, way, wall, cpu = line.split()
    d[(name, way)].append((float(wall), float(cpu)))
for (name, way), v in sorted(d.items()):
    print(f"{name:>12} {way:>4}: wall mean {sum(w for w, _ in v)/len(v):.2f} s ({', '.join(f'{w:.2f}' for w, _ in v)}), CPU mean {sum(c for _, c in v)/len(v):.2f} s")
PY
