#!/usr/bin/env bash
# A single 1 GiB PUT, the transfer jobs' (bench_transfer_1gib with
# BENCH_UPLOAD_ONLY=1: a file range on a lane's own connection) and curl's,
# against two or more development server binaries running side by side,
# alternated round by round so that the machine's load falls on all alike.
# Prints MiB/s with the CPU seconds of the client and of the server for each
# PUT (the server's from /proc/<pid>/stat around the request).
#
#   bench/upload_single_put_ab.sh ROUNDS SERVER_BINARY... [BUILD=build]
#
# Build a second server by editing tools/devserver, `ninja -C build
# halvik-devserver`, copying build/bin/halvik-devserver aside, and reverting.
set -euo pipefail
ROUNDS=$1
shift
. "$(dirname "$0")/common.sh"
bench_need_built bench_transfer_1gib
CLIENT="$BUILD/bin/bench_transfer_1gib"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"

PIDS=()
URLS=()
NAMES=()
for binary in "$@"; do
  name=$(basename "$binary")
  bench_devserver_run "$binary" "$name"
  PIDS+=("$BENCH_RUN_PID")
  NAMES+=("$name")
  URLS+=("$BENCH_RUN_URL")
done
trap 'kill "${PIDS[@]}" 2>/dev/null || true; bench_cleanup' EXIT

# Server CPU in clock ticks (user + system) of process $1.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
seconds() { python3 -c "print(f'{($2 - $1) / 100:.2f}')"; }
rate() { python3 -c "print(f'{1024 / $1:.0f}')"; }
cpu_of() { read -r _ u s <"$1"; python3 -c "print(f'{$u + $s:.2f}')"; }

for round in $(seq "$ROUNDS"); do
  for i in "${!PIDS[@]}"; do
    pid=${PIDS[$i]}
    dav="${URLS[$i]}/remote.php/dav/files/$BENCH_USER"
    for name in jobs.bin curl.bin; do
      bench_curl -X DELETE "$dav/$name" -o /dev/null || true
    done
    t0=$(ticks "$pid")
    BENCH_UPLOAD_ONLY=1 /usr/bin/time -f '%e %U %S' -o "$WORK/t.jobs" \
      "$CLIENT" "${URLS[$i]}" "$BENCH_USER" "$WORK/password" "$WORK/source.bin" jobs.bin /dev/null >"$WORK/jobs.out"
    t1=$(ticks "$pid")
    bench_curl -X DELETE "$dav/jobs.bin" -o /dev/null || true
    t2=$(ticks "$pid")
    /usr/bin/time -f '%e %U %S' -o "$WORK/t.curl" \
      curl -sS --netrc-file "$WORK/netrc" -f -H 'Expect:' -T "$WORK/source.bin" "$dav/curl.bin" -o /dev/null
    t3=$(ticks "$pid")
    read -r jobs_up <"$WORK/jobs.out"
    read -r curl_up _ <"$WORK/t.curl"
    printf 'round %d %-10s jobs %5s MiB/s (client %s s, server %s s)   curl %5s MiB/s (client %s s, server %s s)   load %s\n' \
      "$round" "${NAMES[$i]}" "$(rate "$jobs_up")" "$(cpu_of "$WORK/t.jobs")" "$(seconds "$t0" "$t1")" \
      "$(rate "$curl_up")" "$(cpu_of "$WORK/t.curl")" "$(seconds "$t2" "$t3")" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
