#!/usr/bin/env bash
# The running program in the mode a user gets where FUSE works (virtual files,
# the folder mounted over itself) side by side with a classic folder, in one
# run against the development server with push:
#   1. a local change made through the folder's path (new file, edit,
#      rename, move into another folder, delete, new folder) until the server
#      has it, the two programs' changes alternating which goes first;
#      SAMPLES of each, median and 95th percentile in ms (the program waits
#      2 s for a written file to settle);
#   2. the first sync of COUNT server files (0-4 KiB, folders of 100) in
#      Cloud Files mode: until the program's first run ends (the top folder's
#      placeholders; folders below fill when first listed), and until find
#      has listed every file (each folder filled from the server as find
#      opens it); beside the classic first download of the same files;
#      ROUNDS, the first alternating;
#   3. the first open of a placeholder (cat reading it whole, the download
#      while it waits) beside curl fetching the same file into /dev/null,
#      for a small file (4 KiB) and a large one (SIZE_MIB), SAMPLES of each,
#      alternating which goes first.
#
#   flock /work/wt/bench.lock bench/program_cloud_files.sh [COUNT] [build] [ROUNDS] [SAMPLES] [SIZE_MIB]
#
# Runs itself inside scripts/with-test-session (virtual display, keyring).
COUNT=${1:-10000}
BUILD=${2:-build}
ROUNDS=${3:-2}
SAMPLES=${4:-10}
SIZE_MIB=${5:-16}
if [ -z "${HALVIK_TEST_SESSION:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-test-session" env QT_QPA_PLATFORM=xcb "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/program.sh"
bench_need_built halvik-devserver halvik-drive halvik-reziviror_vfs_cfapi.so
bench_need_tool /usr/bin/time time
PROGRAM_DEFAULT_LOGGING=1

DATA="$WORK/server-data"
FILES="$DATA/$BENCH_USER/files"
mkdir -p "$FILES"
bench_server_start --data "$DATA"
program_start_trayer
clk=$(getconf CLK_TCK)
cpu_of() { awk -v hz="$clk" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }
count_files() { find "$1" -name 'file*.txt' -type f 2>/dev/null | wc -l; }
mounted() { grep -q " $1 fuse.halvik-cloud-files " /proc/mounts; }


# ---- 1. local changes, both programs running ----
declare -A PID LOCAL
for mode in classic cloud; do
  w=$(program_world "$mode")
  PROGRAM_VFS=$([ "$mode" = cloud ] && echo 1 || echo 0) program_set_up "$w" "$WORK/$mode" "/$mode"
  program_start "$w"
  PID[$mode]=$PROGRAM_PID
  LOCAL[$mode]="$WORK/$mode"
done
for _ in $(seq 300); do mounted "$WORK/cloud" && break; sleep 0.1; done
mounted "$WORK/cloud" || { echo "the Cloud Files folder is not mounted (no FUSE here?)" >&2; exit 1; }
for mode in classic cloud; do
  mkdir "${LOCAL[$mode]}/into"
  t0=$(date +%s%N); [ "$(wait_for '[ -d "$FILES/$mode/into" ]')" != timeout ] || { echo "$mode: nothing reaches the server" >&2; exit 1; }
done
sleep 5
declare -A R
change() { # mode i op: makes the change, then adds its time to R[mode op]
  local mode=$1 i=$2 op=$3 l=${LOCAL[$1]} s="$FILES/$1" ms
  t0=$(date +%s%N)
  case $op in
    new) printf 'new %d\n' "$i" >"$l/new$i.txt"; ms=$(wait_for '[ -f "$s/new$i.txt" ]') ;;
    edit) printf 'edited %d\n' "$i" >>"$l/new$i.txt"
      ms=$(wait_for '[ "$(stat -c %s "$s/new$i.txt" 2>/dev/null)" = "$(stat -c %s "$l/new$i.txt")" ]') ;;
    rename) mv "$l/new$i.txt" "$l/renamed$i.txt"; ms=$(wait_for '[ -f "$s/renamed$i.txt" ] && [ ! -e "$s/new$i.txt" ]') ;;
    move) mv "$l/renamed$i.txt" "$l/into/"; ms=$(wait_for '[ -f "$s/into/renamed$i.txt" ] && [ ! -e "$s/renamed$i.txt" ]') ;;
    delete) rm "$l/into/renamed$i.txt"; ms=$(wait_for '[ ! -e "$s/into/renamed$i.txt" ]') ;;
    folder) mkdir "$l/folder$i"; ms=$(wait_for '[ -d "$s/folder$i" ]') ;;
  esac
  R[$mode $op]="${R[$mode $op]:-} $ms"
}
OPS=(new edit rename move delete folder)
before=$(bench_load)
for i in $(seq "$SAMPLES"); do
  order=(classic cloud)
  [ $((i % 2)) -eq 1 ] || order=(cloud classic)
  for op in "${OPS[@]}"; do
    for mode in "${order[@]}"; do change "$mode" "$i" "$op"; done
  done
done
echo "local change -> on the server, made through the folder's path ($before before, $(bench_load) after; the program waits 2000 ms for a written file to settle)"
for mode in cloud classic; do
  echo "  $([ "$mode" = cloud ] && echo "Cloud Files mode (virtual files, mounted)" || echo "classic folder")"
  for op in "${OPS[@]}"; do
    # shellcheck disable=SC2086
    stats "$op" ${R[$mode $op]}
  done
done
for mode in classic cloud; do
  PROGRAM_PID=${PID[$mode]} program_stop "$WORK/world-$mode"
done

# ---- 2. first sync of COUNT server files ----
bench_make_tree "$WORK/source" "$COUNT" 4096
first_sync() { # mode round: OUT t.<mode> "<wall s> <cpu s>"
  local mode=$1 w local_dir="$WORK/$1-first-$2" remote="first-$2" t
  w=$(program_world "$mode-first-$2")
  PROGRAM_VFS=$([ "$mode" = cloud ] && echo 1 || echo 0) program_set_up "$w" "$local_dir" "/$remote"
  t=$(date +%s%N)
  program_start "$w"
  if [ "$mode" = cloud ]; then
    until grep -qs "Sync finished" "$w"/conf/logs/*brimvale.log*; do
      kill -0 "$PROGRAM_PID" 2>/dev/null || { echo "the program ended:" >&2; tail -20 "$w/out.log" >&2; exit 1; }
      sleep 0.05
    done
    echo "$(python3 -c "print(f'{$(ms_since "$t") / 1000:.2f}')") $(cpu_of "$PROGRAM_PID")" >"$WORK/t.cloud-run"
  fi
  until [ "$(count_files "$local_dir")" -ge "$COUNT" ]; do
    kill -0 "$PROGRAM_PID" 2>/dev/null || { echo "the program ended:" >&2; tail -20 "$w/out.log" >&2; exit 1; }
    sleep 0.2
  done
  echo "$(python3 -c "print(f'{$(ms_since "$t") / 1000:.2f}')") $(cpu_of "$PROGRAM_PID")" >"$WORK/t.$mode"
  if [ "$mode" = cloud ]; then
    # Placeholders: no file's data came down.
    echo "$(du -s --apparent-size -B1 "$local_dir" | cut -f1) $(du -s -B1 "$local_dir" | cut -f1)" >"$WORK/du.$mode"
  fi
  program_stop "$w"
}
for round in $(seq "$ROUNDS"); do
  mkdir -p "$FILES/first-$round"
  cp -a "$WORK/source/." "$FILES/first-$round/"
  # The server reads a tree laid into its data folder at its start only.
  bench_server_stop
  bench_server_start --data "$DATA"
  before=$(bench_load)
  if [ $((round % 2)) -eq 1 ]; then first_sync cloud "$round"; first_sync classic "$round"; else first_sync classic "$round"; first_sync cloud "$round"; fi
  echo "round $round: first sync of $COUNT server files of 0-4 KiB ($before before, $(bench_load) after)"
  read -r rw rc <"$WORK/t.cloud-run"; read -r cw cc <"$WORK/t.cloud"; read -r kw kc <"$WORK/t.classic"
  printf '    %-44s %7.2f s   CPU %6.2f s\n' "Cloud Files: the first run's end" "$rw" "$rc" "Cloud Files: every file listed by find" "$cw" "$cc" \
    "classic download" "$kw" "$kc"
  printf '    listed placeholders / download: time %sx, CPU %sx; the placeholders take %s bytes on disk\n' \
    "$(bench_div "$cw" "$kw")" "$(bench_div "$cc" "$kc")" "$(cut -d' ' -f2 "$WORK/du.cloud")"
  rm -rf "$WORK"/*-first-"$round" "$FILES/first-$round"
done

# ---- 3. the first open of a placeholder beside curl ----
w=$(program_world hydrate)
PROGRAM_VFS=1 program_set_up "$w" "$WORK/hydrate" /hydrate
for i in $(seq "$SAMPLES"); do
  head -c 4096 /dev/urandom >"$WORK/small$i.bin"
  head -c $((SIZE_MIB * 1048576)) /dev/urandom >"$WORK/large$i.bin"
  bench_curl -f -T "$WORK/small$i.bin" "$DAV/hydrate/small$i.bin" -o /dev/null
  bench_curl -f -T "$WORK/large$i.bin" "$DAV/hydrate/large$i.bin" -o /dev/null
done
program_start "$w"
until [ -f "$WORK/hydrate/large$SAMPLES.bin" ] && mounted "$WORK/hydrate"; do
  kill -0 "$PROGRAM_PID" 2>/dev/null || { echo "the program ended" >&2; exit 1; }
  sleep 0.2
done
sleep 5
declare -A H
before=$(bench_load)
for i in $(seq "$SAMPLES"); do
  for kind in small large; do
    if [ $((i % 2)) -eq 1 ]; then order=(open curl); else order=(curl open); fi
    for tool in "${order[@]}"; do
      t0=$(date +%s%N)
      if [ "$tool" = open ]; then
        cmp -s "$WORK/hydrate/$kind$i.bin" "$WORK/$kind$i.bin" || { echo "the open of $kind$i.bin read other data" >&2; exit 1; }
      else
        bench_curl -f "$DAV/hydrate/$kind$i.bin" -o /dev/null
      fi
      H[$kind $tool]="${H[$kind $tool]:-} $(ms_since "$t0")"
    done
  done
done
echo "the first open of a placeholder, read whole (cmp against the original), beside curl fetching it ($before before, $(bench_load) after)"
# shellcheck disable=SC2086
{ stats "4 KiB: open" ${H[small open]}; stats "4 KiB: curl" ${H[small curl]}
  stats "$SIZE_MIB MiB: open" ${H[large open]}; stats "$SIZE_MIB MiB: curl" ${H[large curl]}; }
program_stop "$w"
