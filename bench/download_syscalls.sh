#!/usr/bin/env bash
# System calls of the sync driver's main thread per downloaded small file, by
# kind (`strace -c` without -f follows only the main thread), builds
# alternated round by round against one development server.
#
#   BUILDS="main=/work/main/build new=build" bench/download_syscalls.sh [COUNT] [ROUNDS]
#
# TLS=1 serves HTTPS (the driver trusts the server's throw-away authority).
#
# Prints, for each build and round, the calls per file of every kind made at
# least 0.05 times a file, and the total.
COUNT=${1:-3000}
ROUNDS=${2:-1}
BUILDS=${BUILDS:-"this=build"}
BUILD=${BUILDS#*=}
BUILD=${BUILD%% *}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool strace strace
TRUST=()
if [ "${TLS:-0}" = 1 ]; then
  bench_server_start --tls-generate "$WORK/tls"
  TRUST=(--trust-certificate "$WORK/tls/ca.pem")
  export CURL_CA_BUNDLE="$WORK/tls/ca.pem"
else
  bench_server_start
fi

bench_make_tree "$WORK/source" "$COUNT" 4096
bench_mkcol seed
cp -a "$WORK/source" "$WORK/seed"
"$BUILD/bin/halvik-syncdriver" --user "$BENCH_USER" --password-file "$WORK/password" "${TRUST[@]}" \
  --remote-folder /seed "$WORK/seed" "$URL" >/dev/null 2>&1

# run NAME BUILD ROUND: one download under strace; prints calls per file.
run() {
  local folder="$WORK/down-$1-$3"
  mkdir "$folder"
  strace -c -o "$WORK/strace-$1-$3" "$2/bin/halvik-syncdriver" --user "$BENCH_USER" \
    --password-file "$WORK/password" "${TRUST[@]}" --remote-folder /seed "$folder" "$URL" >/dev/null 2>&1
  diff -r --exclude='.sync_*' "$WORK/source" "$folder" >/dev/null || { echo "download of $1 differs" >&2; exit 1; }
  rm -rf "$folder"
  python3 - "$1" "$COUNT" "$WORK/strace-$1-$3" <<'PY'
import sys
name, count, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
calls = {}
for line in open(path):
    parts = line.split()
    # Rows: % time, seconds, usecs/call, calls, [errors,] syscall.
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
        calls[parts[-1]] = int(parts[3])
total = sum(calls.values())
kinds = ", ".join(f"{k} {v / count:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1]) if v / count >= 0.05)
print(f"{name}: {total / count:.1f} calls a file; {kinds}")
PY
}

read -ra specs <<<"$BUILDS"
echo "$COUNT files of 0-4 KiB, TLS=${TLS:-0}, $ROUNDS rounds, $(bench_load)"
for round in $(seq "$ROUNDS"); do
  for spec in "${specs[@]}"; do
    run "${spec%%=*}" "${spec#*=}" "$round"
  done
done
