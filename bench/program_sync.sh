#!/usr/bin/env bash
# The running program (halvik-drive, started as a user starts it: default
# logging, a tray icon) against the development server with push, side by
# side in one run with the sync driver and `curl --parallel 8`:
#   1. first upload of COUNT small files (0-4 KiB, folders of 100): the
#      program started on a folder holding the tree with an empty server
#      folder, until every file is on the server; the driver and curl on the
#      same tree. Wall time and CPU time (user+system) of each.
#   2. first download: the same from a server folder holding the tree into
#      an empty local folder.
#   3. with the program running on the COUNT files it downloaded: a local
#      change (new file, edit, rename, delete) until the server has it (the
#      program waits 2 s for a file to settle), and a server change (new
#      file, edit) until the disk has it, announced on the push socket.
#      SAMPLES of each; median and 95th percentile in ms.
#   4. idle: CPU time and wake-ups (voluntary context switches summed over
#      the program's threads) over IDLE seconds with nothing happening, the
#      resident memory, and the log files the program wrote.
#   5. a local change while another folder of the account is busy: a second
#      sync folder gets BUSY new files (0-4 KiB) before each change, and the
#      change (new file, edit, rename, delete; SAMPLES of each) is made once
#      the first of those files is on the server, i.e. while that folder's
#      run uploads them. Beside it, how long the busy folder took to upload
#      its files (from their copy to the last one on the server). BUSY=0
#      skips this.
# Rounds alternate which tool goes first; the machine's load beside each.
# With BASE (a copy of another build's bin folder, e.g. made from main
# before a change), that build's program runs beside this one's in every
# round ("base"), and its latency and idle figures follow this one's.
#
#   [BASE=/tmp/base/bin] flock /work/wt/bench.lock bench/program_sync.sh [COUNT] [build folder] [ROUNDS] [SAMPLES] [IDLE] [BUSY]
#
# Runs itself inside scripts/with-test-session (virtual display, keyring).
COUNT=${1:-10000}
BUILD=${2:-build}
ROUNDS=${3:-2}
SAMPLES=${4:-10}
IDLE=${5:-60}
BUSY=${6:-1000}
CURL_PARALLEL=${CURL_PARALLEL:-8}
BASE=${BASE:-}
if [ -z "${HALVIK_TEST_SESSION:-}" ]; then
  exec "$(dirname "$0")/../scripts/with-test-session" env QT_QPA_PLATFORM=xcb "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/program.sh"
bench_need_built halvik-devserver halvik-drive halvik-syncdriver
bench_need_tool /usr/bin/time time
PROGRAM_DEFAULT_LOGGING=1

DATA="$WORK/server-data"
FILES="$DATA/$BENCH_USER/files"
mkdir -p "$FILES"
bench_make_tree "$WORK/source" "$COUNT" 4096
(cd "$WORK/source" && find . -type f -printf '%P\n' | sort) >"$WORK/files.list"
(cd "$WORK/source" && find . -mindepth 1 -type d -printf '%P\n' | sort) >"$WORK/folders.list"
bench_server_start --data "$DATA"
program_start_trayer
clk=$(getconf CLK_TCK)

count_files() { find "$1" -name 'file*.txt' -type f 2>/dev/null | wc -l; }
cpu_of() { awk -v hz="$clk" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }

# bench_cpu_timed OUT COMMAND...: OUT gets "<wall s> <user+sys s>".
bench_cpu_timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$out.raw" "$@" >"$out.log" 2>&1 || { echo "failed: $*" >&2; tail -20 "$out.log" >&2; return 1; }
  read -r wall user sys <"$out.raw"
  echo "$wall $(python3 -c "print(f'{$user + $sys:.2f}')")" >"$out"
}

# program_until WORLD OUT FOLDER: starts the program and waits until FOLDER
# holds COUNT files; OUT gets "<wall s> <cpu s>". The program keeps running.
program_until() {
  local t
  t=$(date +%s%N)
  program_start "$1"
  until [ "$(count_files "$3")" -ge "$COUNT" ]; do
    kill -0 "$PROGRAM_PID" 2>/dev/null || { echo "the program ended:" >&2; tail -20 "$1/out.log" >&2; exit 1; }
    sleep 0.2
  done
  echo "$(python3 -c "print(f'{$(ms_since "$t") / 1000:.2f}')") $(cpu_of "$PROGRAM_PID")" >"$2"
}

# with_program NAME COMMAND...: runs COMMAND with the program named "program" (this
# build) or "base" (BASE).
with_program() {
  local PROGRAM_BIN=
  [ "$1" = program ] || PROGRAM_BIN=$BASE
  shift
  "$@"
}
PROGRAMS=(program)
[ -z "$BASE" ] || PROGRAMS+=(base)

program_up() { # name round
  local w
  w=$(program_world "$1-up-$2")
  with_program "$1" program_set_up "$w" "$WORK/$1-up-$2" "/$1-up-$2"
  cp -a "$WORK/source/." "$WORK/$1-up-$2/"
  with_program "$1" program_until "$w" "$WORK/t.$1-up" "$FILES/$1-up-$2"
  with_program "$1" program_stop "$w"
}
programs_up() { for name in "${PROGRAMS[@]}"; do program_up "$name" "$1"; done; }
driver_up() {
  cp -a "$WORK/source" "$WORK/driver-up-$1"
  bench_mkcol "driver-up-$1"
  bench_cpu_timed "$WORK/t.driver-up" "${DRIVER[@]}" --remote-folder "/driver-up-$1" "$WORK/driver-up-$1" "$URL"
}
curl_up() {
  bench_mkcol "curl-up-$1"
  bench_cpu_timed "$WORK/t.curl-up" bash -c "$(bench_curl_upload_command "curl-up-$1")"
}
# Each downloads what curl uploaded in this round; the programs' last
# downloads are started again for the latency and idle figures.
program_down() { # name round
  local w
  w=$(program_world "$1-down-$2")
  with_program "$1" program_set_up "$w" "$WORK/$1-down-$2" "/curl-up-$2"
  with_program "$1" program_until "$w" "$WORK/t.$1-down" "$WORK/$1-down-$2"
  with_program "$1" program_stop "$w"
}
programs_down() { for name in "${PROGRAMS[@]}"; do program_down "$name" "$1"; done; }
driver_down() {
  mkdir "$WORK/driver-down-$1"
  bench_cpu_timed "$WORK/t.driver-down" "${DRIVER[@]}" --remote-folder "/curl-up-$1" "$WORK/driver-down-$1" "$URL"
}
curl_down() {
  sed "s|.*|url = \"$DAV/curl-up-$1/&\"\noutput = \"$WORK/curl-down-$1/&\"|" "$WORK/files.list" >"$WORK/curl-get.cfg"
  bench_cpu_timed "$WORK/t.curl-down" curl -sS --netrc-file "$WORK/netrc" -f --create-dirs --parallel --parallel-max "$CURL_PARALLEL" -K "$WORK/curl-get.cfg"
}

row() { # label file
  read -r wall cpu <"$2"
  printf '    %-22s %7.2f s   CPU %7.2f s   CPU per file %5.2f ms\n' "$1" "$wall" "$cpu" "$(python3 -c "print($cpu * 1000 / $COUNT)")"
}

echo "$COUNT files of 0-4 KiB in folders of 100; $(nproc) cores; plain HTTP on loopback with push"
for round in $(seq "$ROUNDS"); do
  before=$(bench_load)
  # The programs' order turns too.
  [ "$round" -eq 1 ] || PROGRAMS=("${PROGRAMS[@]:1}" "${PROGRAMS[0]}")
  if [ $((round % 2)) -eq 1 ]; then
    programs_up "$round"; driver_up "$round"; curl_up "$round"
    driver_down "$round"; curl_down "$round"; programs_down "$round"
  else
    curl_up "$round"; driver_up "$round"; programs_up "$round"
    curl_down "$round"; driver_down "$round"; programs_down "$round"
  fi
  after=$(bench_load)
  echo "round $round ($before before, $after after)"
  echo "  first upload"
  for name in program base; do [ ! -f "$WORK/t.$name-up" ] || row "$name" "$WORK/t.$name-up"; done
  row driver "$WORK/t.driver-up"; row "curl --parallel $CURL_PARALLEL" "$WORK/t.curl-up"
  echo "  first download"
  for name in program base; do [ ! -f "$WORK/t.$name-down" ] || row "$name" "$WORK/t.$name-down"; done
  row driver "$WORK/t.driver-down"; row "curl --parallel $CURL_PARALLEL" "$WORK/t.curl-down"
  read -r du _ <"$WORK/t.driver-up"; read -r _ kucpu <"$WORK/t.curl-up"
  read -r dd _ <"$WORK/t.driver-down"; read -r kd kdcpu <"$WORK/t.curl-down"
  for name in "${PROGRAMS[@]}"; do
    read -r pu pucpu <"$WORK/t.$name-up"; read -r pd pdcpu <"$WORK/t.$name-down"
    printf '  %s/driver time: upload %sx, download %sx; %s/curl CPU: upload %sx, download %sx; %s/curl download time %sx\n' \
      "$name" "$(bench_div "$pu" "$du")" "$(bench_div "$pd" "$dd")" "$name" "$(bench_div "$pucpu" "$kucpu")" "$(bench_div "$pdcpu" "$kdcpu")" \
      "$name" "$(bench_div "$pd" "$kd")"
  done
  rm -rf "$WORK/driver-up-$round" "$WORK/driver-down-$round" "$WORK/curl-down-$round"
  for name in "${PROGRAMS[@]}"; do
    rm -rf "$WORK/$name-up-$round"
    [ "$round" = "$ROUNDS" ] || rm -rf "$WORK/$name-down-$round"
  done
done

# ---- latency and idle, with each program running on the COUNT files it downloaded ----
REMOTE="$FILES/curl-up-$ROUNDS"
# Voluntary context switches per thread ("<tid> <count> <name>" lines): a thread
# that ends takes its count with it, so the sum is taken per thread.
wakeups() {
  for f in /proc/"$PROGRAM_PID"/task/*/status; do
    awk -v t="${f%/status}" '/^Name:/ {n = $2} /^voluntary_ctxt_switches/ {print t, $2, n}' "$f"
  done 2>/dev/null
}

running_figures() { # name
  local name=$1 w="$WORK/world-$1-down-$ROUNDS" local_dir="$WORK/$1-down-$ROUNDS" lat="lat-$1"
  # The second folder, idle until the busy figures (step 5).
  [ "$BUSY" -eq 0 ] || program_add_folders "$w" 1 "busy-$name-"
  with_program "$name" program_start "$w"
  sleep 5
  mkdir -p "$local_dir/$lat"
  t0=$(date +%s%N); wait_for '[ -d "$REMOTE/$lat" ]' >/dev/null
  local new=() edit=() ren=() del=() pnew=() pedit=() before after
  before=$(bench_load)
  for i in $(seq "$SAMPLES"); do
    t0=$(date +%s%N); printf 'new %d\n' "$i" >"$local_dir/$lat/new$i.txt"
    new+=("$(wait_for '[ -f "$REMOTE/$lat/new$i.txt" ]')")
    t0=$(date +%s%N); printf 'edited %d\n' "$i" >>"$local_dir/$lat/new$i.txt"
    edit+=("$(wait_for '[ "$(stat -c %s "$REMOTE/$lat/new$i.txt" 2>/dev/null)" = "$(stat -c %s "$local_dir/$lat/new$i.txt")" ]')")
    t0=$(date +%s%N); mv "$local_dir/$lat/new$i.txt" "$local_dir/$lat/moved$i.txt"
    ren+=("$(wait_for '[ -f "$REMOTE/$lat/moved$i.txt" ] && [ ! -e "$REMOTE/$lat/new$i.txt" ]')")
    t0=$(date +%s%N); rm "$local_dir/$lat/moved$i.txt"
    del+=("$(wait_for '[ ! -e "$REMOTE/$lat/moved$i.txt" ]')")
    t0=$(date +%s%N); printf 'pushed %d\n' "$i" | bench_curl -f -T - "$DAV/curl-up-$ROUNDS/$lat/pushed$i.txt" -o /dev/null
    pnew+=("$(wait_for '[ -f "$local_dir/$lat/pushed$i.txt" ]')")
    t0=$(date +%s%N); printf 'pushed and edited %d\n' "$i" | bench_curl -f -T - "$DAV/curl-up-$ROUNDS/$lat/pushed$i.txt" -o /dev/null
    pedit+=("$(wait_for 'grep -q edited "$local_dir/$lat/pushed$i.txt" 2>/dev/null')")
  done
  after=$(bench_load)
  echo "$name: latency with $COUNT synced files ($before before, $after after)"
  echo "  local change -> on the server (the program waits 2000 ms for a file to settle)"
  stats "new file" "${new[@]}"; stats "edit" "${edit[@]}"; stats "rename" "${ren[@]}"; stats "delete" "${del[@]}"
  echo "  server change -> on disk, announced by push"
  stats "new file" "${pnew[@]}"; stats "edit" "${pedit[@]}"

  sleep 5
  local cpu0 cpu1 logs0 logs1 w1 rss
  cpu0=$(cpu_of "$PROGRAM_PID"); wakeups >"$WORK/wakeups0"; logs0=$(find "$w/conf/logs" -type f | wc -l)
  before=$(bench_load)
  sleep "$IDLE"
  cpu1=$(cpu_of "$PROGRAM_PID"); wakeups >"$WORK/wakeups1"; logs1=$(find "$w/conf/logs" -type f | wc -l)
  w1=$(awk 'NR == FNR {start[$1] = $2; next} {s += $2 - start[$1]} END {print s + 0}' "$WORK/wakeups0" "$WORK/wakeups1")
  rss=$(awk '$1 == "Rss:" {printf "%.0f", $2 / 1024}' "/proc/$PROGRAM_PID/smaps_rollup")
  echo "$name: idle over $IDLE s with $COUNT synced files ($before before, $(bench_load) after)"
  printf '    CPU %s s, %s wake-ups (%s per second), resident %s MiB\n' "$(python3 -c "print(f'{$cpu1 - $cpu0:.2f}')")" \
    "$w1" "$(bench_div "$w1" "$IDLE")" "$rss"
  echo "    log files: $logs1 in the log folder ($((logs1 - logs0)) new while idle), $(du -sh "$w/conf/logs" | cut -f1)"
  echo "    wake-ups by thread: $(awk 'NR == FNR {start[$1] = $2; next} {by[$3] += $2 - start[$1]} END {for (n in by) if (by[n] > 0) print by[n], n}' "$WORK/wakeups0" "$WORK/wakeups1" | sort -rn | head -5 | paste -sd, -)"
  [ "$BUSY" -eq 0 ] || busy_figures "$name" "$local_dir" "$lat"
  with_program "$name" program_stop "$w"
}

# busy_figures NAME LOCAL LAT: step 5, with the program running.
busy_figures() {
  local name=$1 local_dir=$2 lat=$3 busy_local="$2-1" busy_remote="$FILES/busy-$1-1"
  local new=() edit=() ren=() del=() busy=() before batch=0
  [ -d "$WORK/busy-batch" ] || bench_make_tree "$WORK/busy-batch" "$BUSY" 4096
  # feed: copies the batch into the busy folder and waits until its first
  # file is on the server, i.e. that folder's run is uploading; the copy's
  # start in t_busy.
  feed() {
    batch=$((batch + 1))
    t_busy=$(date +%s%N)
    cp -a "$WORK/busy-batch" "$busy_local/b$batch"
    local end=$(($(date +%s) + 60))
    until [ -n "$(find "$busy_remote/b$batch" -name 'file*.txt' -print -quit 2>/dev/null)" ]; do
      [ "$(date +%s)" -lt "$end" ] || { echo "the busy folder did not start" >&2; exit 1; }
      sleep 0.01
    done
  }
  # drained: the ms from the batch's copy until all of it is on the server.
  drained() {
    t0=$t_busy
    wait_for '[ "$(count_files "$busy_remote/b$batch")" -ge "$BUSY" ]'
  }
  before=$(bench_load)
  for i in $(seq "$SAMPLES"); do
    feed; t0=$(date +%s%N); printf 'new %d\n' "$i" >"$local_dir/$lat/busy$i.txt"
    new+=("$(wait_for '[ -f "$REMOTE/$lat/busy$i.txt" ]')"); busy+=("$(drained)")
    feed; t0=$(date +%s%N); printf 'edited %d\n' "$i" >>"$local_dir/$lat/busy$i.txt"
    edit+=("$(wait_for '[ "$(stat -c %s "$REMOTE/$lat/busy$i.txt" 2>/dev/null)" = "$(stat -c %s "$local_dir/$lat/busy$i.txt")" ]')"); busy+=("$(drained)")
    feed; t0=$(date +%s%N); mv "$local_dir/$lat/busy$i.txt" "$local_dir/$lat/busymoved$i.txt"
    ren+=("$(wait_for '[ -f "$REMOTE/$lat/busymoved$i.txt" ] && [ ! -e "$REMOTE/$lat/busy$i.txt" ]')"); busy+=("$(drained)")
    feed; t0=$(date +%s%N); rm "$local_dir/$lat/busymoved$i.txt"
    del+=("$(wait_for '[ ! -e "$REMOTE/$lat/busymoved$i.txt" ]')"); busy+=("$(drained)")
  done
  echo "$name: local change -> on the server while another folder uploads $BUSY new files ($before before, $(bench_load) after)"
  stats "new file" "${new[@]}"; stats "edit" "${edit[@]}"; stats "rename" "${ren[@]}"; stats "delete" "${del[@]}"
  stats "the busy folder's upload" "${busy[@]}"
}
for name in "${PROGRAMS[@]}"; do running_figures "$name"; done

# The yardstick for the resident memory at rest: the same program started
# with no account (its tray icon and the wizard), read after 10 s.
for name in "${PROGRAMS[@]}"; do
  w=$(program_world "$name-no-account")
  with_program "$name" program_start "$w"
  sleep 10
  echo "$name: a fresh start with no account, resident $(awk '$1 == "Rss:" {printf "%.0f", $2 / 1024}' "/proc/$PROGRAM_PID/smaps_rollup") MiB after 10 s"
  with_program "$name" program_stop "$w"
done
