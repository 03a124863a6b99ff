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
# Rounds alternate which tool goes first; the machine's load beside each.
#
#   flock /work/wt/bench.lock bench/program_sync.sh [COUNT] [build folder] [ROUNDS] [SAMPLES] [IDLE]
#
# Runs itself inside scripts/with-test-session (virtual display, keyring).
COUNT=${1:-10000}
BUILD=${2:-build}
ROUNDS=${3:-2}
SAMPLES=${4:-10}
IDLE=${5:-60}
CURL_PARALLEL=${CURL_PARALLEL:-8}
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

program_up() { # round
  local w
  w=$(program_world "up-$1")
  program_set_up "$w" "$WORK/program-up-$1" "/program-up-$1"
  cp -a "$WORK/source/." "$WORK/program-up-$1/"
  program_until "$w" "$WORK/t.program-up" "$FILES/program-up-$1"
  program_stop "$w"
}
driver_up() {
  cp -a "$WORK/source" "$WORK/driver-up-$1"
  bench_mkcol "driver-up-$1"
  bench_cpu_timed "$WORK/t.driver-up" "${DRIVER[@]}" --remote-folder "/driver-up-$1" "$WORK/driver-up-$1" "$URL"
}
curl_up() {
  bench_mkcol "curl-up-$1"
  bench_cpu_timed "$WORK/t.curl-up" bash -c "$(bench_curl_upload_command "curl-up-$1")"
}
# Each downloads what curl uploaded in this round; the program's last
# download stays running for the latency and idle figures.
program_down() { # round [keep]
  W=$(program_world "down-$1")
  program_set_up "$W" "$WORK/program-down-$1" "/curl-up-$1"
  program_until "$W" "$WORK/t.program-down" "$WORK/program-down-$1"
  [ -n "${2:-}" ] || program_stop "$W"
}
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
  keep=$([ "$round" = "$ROUNDS" ] && echo keep || true)
  before=$(bench_load)
  if [ $((round % 2)) -eq 1 ]; then
    program_up "$round"; driver_up "$round"; curl_up "$round"
    driver_down "$round"; curl_down "$round"; program_down "$round" $keep
  else
    curl_up "$round"; driver_up "$round"; program_up "$round"
    curl_down "$round"; driver_down "$round"; program_down "$round" $keep
  fi
  after=$(bench_load)
  echo "round $round ($before before, $after after)"
  echo "  first upload"
  row program "$WORK/t.program-up"; row driver "$WORK/t.driver-up"; row "curl --parallel $CURL_PARALLEL" "$WORK/t.curl-up"
  echo "  first download"
  row program "$WORK/t.program-down"; row driver "$WORK/t.driver-down"; row "curl --parallel $CURL_PARALLEL" "$WORK/t.curl-down"
  read -r pu pucpu <"$WORK/t.program-up"; read -r du _ <"$WORK/t.driver-up"; read -r _ kucpu <"$WORK/t.curl-up"
  read -r pd pdcpu <"$WORK/t.program-down"; read -r dd _ <"$WORK/t.driver-down"; read -r kd kdcpu <"$WORK/t.curl-down"
  printf '  program/driver time: upload %sx, download %sx; program/curl CPU: upload %sx, download %sx; program/curl download time %sx\n' \
    "$(bench_div "$pu" "$du")" "$(bench_div "$pd" "$dd")" "$(bench_div "$pucpu" "$kucpu")" "$(bench_div "$pdcpu" "$kdcpu")" "$(bench_div "$pd" "$kd")"
  rm -rf "$WORK/program-up-$round" "$WORK/driver-up-$round" "$WORK/driver-down-$round" "$WORK/curl-down-$round"
done

# ---- latency, with the program running on COUNT synced files ----
LOCAL="$WORK/program-down-$ROUNDS"
REMOTE="$FILES/curl-up-$ROUNDS"
sleep 5
# wait_for CONDITION: prints the ms from $t0 until the condition holds (30 s at most).
wait_for() {
  local end=$(($(date +%s) + 30))
  until eval "$1"; do
    [ "$(date +%s)" -lt "$end" ] || { echo timeout; return; }
    sleep 0.01
  done
  ms_since "$t0"
}
stats() { # label values...
  local label=$1
  shift
  python3 - "$label" "$@" <<'PY'
import sys
label, values = sys.argv[1], sys.argv[2:]
ok = sorted(int(v) for v in values if v != "timeout")
missed = len(values) - len(ok)
if not ok:
    print(f"    {label:<28} all {missed} timed out"); sys.exit()
p95 = ok[min(len(ok) - 1, round(0.95 * (len(ok) - 1)))]
print(f"    {label:<28} median {ok[len(ok) // 2]:5d} ms   p95 {p95:5d} ms   ({len(ok)} samples{f', {missed} timed out' if missed else ''})")
PY
}
mkdir -p "$LOCAL/lat"
t0=$(date +%s%N); wait_for '[ -d "$REMOTE/lat" ]' >/dev/null
new=() edit=() ren=() del=() pnew=() pedit=()
before=$(bench_load)
for i in $(seq "$SAMPLES"); do
  t0=$(date +%s%N); printf 'new %d\n' "$i" >"$LOCAL/lat/new$i.txt"
  new+=("$(wait_for '[ -f "$REMOTE/lat/new$i.txt" ]')")
  t0=$(date +%s%N); printf 'edited %d\n' "$i" >>"$LOCAL/lat/new$i.txt"
  edit+=("$(wait_for '[ "$(stat -c %s "$REMOTE/lat/new$i.txt" 2>/dev/null)" = "$(stat -c %s "$LOCAL/lat/new$i.txt")" ]')")
  t0=$(date +%s%N); mv "$LOCAL/lat/new$i.txt" "$LOCAL/lat/moved$i.txt"
  ren+=("$(wait_for '[ -f "$REMOTE/lat/moved$i.txt" ] && [ ! -e "$REMOTE/lat/new$i.txt" ]')")
  t0=$(date +%s%N); rm "$LOCAL/lat/moved$i.txt"
  del+=("$(wait_for '[ ! -e "$REMOTE/lat/moved$i.txt" ]')")
  t0=$(date +%s%N); printf 'pushed %d\n' "$i" | bench_curl -f -T - "$DAV/curl-up-$ROUNDS/lat/pushed$i.txt" -o /dev/null
  pnew+=("$(wait_for '[ -f "$LOCAL/lat/pushed$i.txt" ]')")
  t0=$(date +%s%N); printf 'pushed and edited %d\n' "$i" | bench_curl -f -T - "$DAV/curl-up-$ROUNDS/lat/pushed$i.txt" -o /dev/null
  pedit+=("$(wait_for 'grep -q edited "$LOCAL/lat/pushed$i.txt" 2>/dev/null')")
done
after=$(bench_load)
echo "latency with $COUNT synced files ($before before, $after after)"
echo "  local change -> on the server (the program waits 2000 ms for a file to settle)"
stats "new file" "${new[@]}"; stats "edit" "${edit[@]}"; stats "rename" "${ren[@]}"; stats "delete" "${del[@]}"
echo "  server change -> on disk, announced by push"
stats "new file" "${pnew[@]}"; stats "edit" "${pedit[@]}"

# ---- idle ----
sleep 5
# Voluntary context switches per thread ("<tid> <count>" lines): a thread
# that ends takes its count with it, so the sum is taken per thread.
wakeups() { for f in /proc/"$PROGRAM_PID"/task/*/status; do awk -v t="${f%/status}" '/^voluntary_ctxt_switches/ {print t, $2}' "$f"; done 2>/dev/null; }
cpu0=$(cpu_of "$PROGRAM_PID"); wakeups >"$WORK/wakeups0"; logs0=$(find "$W/conf/logs" -type f | wc -l)
before=$(bench_load)
sleep "$IDLE"
cpu1=$(cpu_of "$PROGRAM_PID"); wakeups >"$WORK/wakeups1"; logs1=$(find "$W/conf/logs" -type f | wc -l)
w0=0
w1=$(awk 'NR == FNR {start[$1] = $2; next} {s += $2 - start[$1]} END {print s + 0}' "$WORK/wakeups0" "$WORK/wakeups1")
rss=$(awk '$1 == "Rss:" {printf "%.0f", $2 / 1024}' "/proc/$PROGRAM_PID/smaps_rollup")
echo "idle over $IDLE s with $COUNT synced files ($before before, $(bench_load) after)"
printf '    CPU %s s, %s wake-ups (%s per second), resident %s MiB\n' "$(python3 -c "print(f'{$cpu1 - $cpu0:.2f}')")" \
  $((w1 - w0)) "$(bench_div $((w1 - w0)) "$IDLE")" "$rss"
echo "    log files: $logs1 in the log folder since its start ($((logs1 - logs0)) new while idle), $(du -sh "$W/conf/logs" | cut -f1)"
program_stop "$W"
