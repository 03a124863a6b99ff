# Start-up shared by the bench scripts: sourced, never run on its own.
#
#   BUILD=build; . "$(dirname "$0")/common.sh"
#
# Gives every script a scratch folder ($WORK, removed on exit, with the
# development server stopped), a fresh random password that never shows on a
# command line (the server reads a users file, curl a netrc file, the sync
# driver a password file), the server started on a free loopback port
# ($URL, and $DAV for the bench user's files), and a few helpers.
set -euo pipefail

BUILD=${BUILD:-build}
BENCH_USER=${BENCH_USER:-bench}
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SERVER_PID=
URL=
DAV=

WORK=$(mktemp -d)
bench_cleanup() {
  if [ -n "$SERVER_PID" ]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap bench_cleanup EXIT

PASS=bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
(
  umask 077
  printf '%s:%s\n' "$BENCH_USER" "$PASS" >"$WORK/users"
  printf '%s\n' "$PASS" >"$WORK/password"
  # The server names itself localhost when it serves TLS (its certificate's name).
  printf 'machine %s login %s password %s\n' 127.0.0.1 "$BENCH_USER" "$PASS" localhost "$BENCH_USER" "$PASS" >"$WORK/netrc"
)

# bench_need_built NAME...: programs of the build folder that the script runs.
bench_need_built() {
  local missing=()
  for name in "$@"; do
    [ -x "$BUILD/bin/$name" ] || missing+=("$name")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "build first: ninja -C $BUILD ${missing[*]}" >&2
    exit 2
  fi
}

# bench_need_tool COMMAND PACKAGE: installs the Debian package when the
# command is missing (benchmarks only; the test suite never needs it).
bench_need_tool() {
  command -v "$1" >/dev/null && return 0
  echo "installing $2 for $1" >&2
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null ||
      { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$2" >/dev/null; }
  else
    sudo apt-get install -y -q "$2" >/dev/null
  fi
  command -v "$1" >/dev/null || { echo "cannot install $2" >&2; exit 2; }
}

# bench_server_start [devserver options]: the development server on a free
# loopback port, in memory unless --data is given.
bench_server_start() {
  bench_need_built halvik-devserver
  "$BUILD/bin/halvik-devserver" --port 0 --users-file "$WORK/users" --quiet "$@" >"$WORK/server.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 100); do
    URL=$(sed -n 's/^halvik-devserver listening on \(http[^ ]*\).*/\1/p' "$WORK/server.out")
    [ -n "$URL" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$URL" ]; then
    echo "the development server did not start:" >&2
    cat "$WORK/server.out" >&2
    exit 1
  fi
  URL=${URL%/}
  DAV="$URL/remote.php/dav/files/$BENCH_USER"
}

bench_server_stop() {
  [ -n "$SERVER_PID" ] || return 0
  kill "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

# curl with the bench user's credentials from the netrc file.
bench_curl() { curl -sS --netrc-file "$WORK/netrc" "$@"; }

# bench_mkcol PATH: a folder below the user's files.
bench_mkcol() { bench_curl -f -X MKCOL "$DAV/$1" -o /dev/null; }

# bench_curl_upload_command TARGET: a command for `bash -c` with which
# `curl --parallel-max $CURL_PARALLEL` puts the tree $WORK/source (listed in
# $WORK/folders.list and $WORK/files.list) below TARGET: one config file per
# step, folders first, a level at a time (a folder's parent must exist),
# each level in parallel too.
bench_curl_upload_command() {
  local target=$1 depth cfgs=()
  for depth in $(awk -F/ '{print NF}' "$WORK/folders.list" | sort -un); do
    awk -F/ -v d="$depth" 'NF == d' "$WORK/folders.list" |
      sed "s|.*|url = \"$DAV/$target/&\"\nrequest = MKCOL\noutput = /dev/null|" >"$WORK/curl-mkcol$depth.cfg"
    cfgs+=("$WORK/curl-mkcol$depth.cfg")
  done
  sed "s|.*|upload-file = \"$WORK/source/&\"\nurl = \"$DAV/$target/&\"\noutput = /dev/null|" "$WORK/files.list" >"$WORK/curl-put.cfg"
  cfgs+=("$WORK/curl-put.cfg")
  echo "set -e; for cfg in ${cfgs[*]}; do
    curl -sS --netrc-file '$WORK/netrc' -f --parallel --parallel-max $CURL_PARALLEL -H 'Expect:' -K \"\$cfg\"; done"
}

# The sync driver with the bench user's credentials; add --remote-folder,
# the local folder and "$URL".
DRIVER=("$BUILD/bin/halvik-syncdriver" --user "$BENCH_USER" --password-file "$WORK/password")

# Start-up figures (a process of tens of ms) come from bench/startup_timer.py,
# which times the process alone (posix_spawn to wait4): around /usr/bin/time
# the wall time also holds time's own start (about 10 ms here, where page
# faults are slow), and timed by this shell it holds the shell's fork (its
# copy-on-write faults, several ms); bench/startup_timer.py says more.

# bench_timed OUT COMMAND...: runs the command under /usr/bin/time; OUT gets
# "<seconds> <peak resident KiB>" and the command's output goes to OUT.log.
bench_timed() { bench_time_as '%e %M' "$@"; }

# bench_time_as FORMAT OUT COMMAND...: the same with a /usr/bin/time format.
bench_time_as() {
  local format=$1 out=$2
  shift 2
  /usr/bin/time -f "$format" -o "$out" "$@" >"$out.log" 2>&1 || {
    echo "failed: $*" >&2
    cat "$out.log" >&2
    return 1
  }
}

# bench_make_tree FOLDER COUNT [MAX-SIZE]: COUNT files of 0..MAX-SIZE-1
# bytes (default 64) in folders of 100, ten thousand to a top folder, with
# distinct contents and modification times.
bench_make_tree() {
  python3 - "$1" "$2" "${3:-64}" <<'PY'
import os, sys
tree, count, maxsize = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(tree, f"d{i // 10000}", f"folder{i // 100}")
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"file{i}.txt")
    size = i % maxsize
    head = f"{i}\n".encode()
    with open(path, "wb") as f:
        f.write((head * (size // len(head) + 1))[:size])
    os.utime(path, (1700000000 + i, 1700000000 + i))
PY
}

# Milliseconds since a start taken with $(date +%s%N).
ms_since() { echo $((($(date +%s%N) - $1) / 1000000)); }
# wait_for CONDITION: the ms from $t0 until the condition holds (30 s at most).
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
    print(f"    {label:<30} all {missed} timed out"); sys.exit()
p95 = ok[min(len(ok) - 1, round(0.95 * (len(ok) - 1)))]
print(f"    {label:<30} median {ok[len(ok) // 2]:5d} ms   p95 {p95:5d} ms   ({len(ok)} samples{f', {missed} timed out' if missed else ''})")
PY
}

# The machine's load averages (1, 5, 15 minutes) and core count, for the record.
bench_load() { printf 'load %s on %s cores' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"; }

# bench_div A B [DIGITS]: A / B.
bench_div() { python3 -c "print(f'{$1 / $2:.${3:-2}f}')"; }

# bench_timed_cpu OUT COMMAND...: as bench_timed, with the CPU time: OUT gets
# "<seconds> <peak resident KiB> <user seconds> <system seconds>".
bench_timed_cpu() { bench_time_as '%e %M %U %S' "$@"; }

# bench_ms_cpu OUT: "<wall ms> <cpu ms>" of a bench_timed_cpu result.
bench_ms_cpu() {
  python3 - "$1" <<'PY'
import sys
wall, _kib, user, system = open(sys.argv[1]).read().split()[:4]
print(round(float(wall) * 1000), round((float(user) + float(system)) * 1000))
PY
}

# bench_devserver_run BINARY NAME [devserver options]: another development
# server binary on a free loopback port with the bench user, its output in
# $WORK/NAME.out; sets BENCH_RUN_URL (its base URL) and BENCH_RUN_PID. The
# caller stops it.
bench_devserver_run() {
  local binary=$1 name=$2
  shift 2
  "$binary" --port 0 --users-file "$WORK/users" --quiet "$@" >"$WORK/$name.out" 2>&1 &
  BENCH_RUN_PID=$!
  BENCH_RUN_URL=
  for _ in $(seq 100); do
    BENCH_RUN_URL=$(sed -n 's/^halvik-devserver listening on \(http[^ ]*\).*/\1/p' "$WORK/$name.out")
    [ -n "$BENCH_RUN_URL" ] && break
    sleep 0.1
  done
  [ -n "$BENCH_RUN_URL" ] || { echo "$binary did not start" >&2; exit 1; }
  BENCH_RUN_URL=${BENCH_RUN_URL%/}
}

# bench_medians FILE LABEL...: FILE holds a line "NAME VALUE..." per run;
# prints for each NAME the median (lowest to highest) of each value column,
# named by the labels.
bench_medians() {
  python3 - "$@" <<'PY'
import statistics, sys
path, labels = sys.argv[1], sys.argv[2:]
rows = {}
for line in open(path):
    name, *values = line.split()
    rows.setdefault(name, []).append([float(v) for v in values])
for name, runs in rows.items():
    cells = []
    for i, label in enumerate(labels):
        column = [run[i] for run in runs]
        cells.append(f"{label} {statistics.median(column):g} ({min(column):g} to {max(column):g})")
    print(f"  {name:20} " + ", ".join(cells))
PY
}
