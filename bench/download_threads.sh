#!/usr/bin/env bash
# The sync driver's initial download of small files with the CPU time of each
# of its threads, grouped by thread name (Qt's network threads, the transfer
# lanes, the main thread, pooled threads), to see which thread limits it.
# Builds are alternated round by round against one development server.
#
#   BUILDS="main=/work/main/build new=build" bench/download_threads.sh [COUNT] [ROUNDS]
#
# TLS=1 serves HTTPS (the driver trusts the server's throw-away authority).
COUNT=${1:-3000}
ROUNDS=${2:-2}
BUILDS=${BUILDS:-"this=build"}
BUILD=${BUILDS#*=}
BUILD=${BUILD%% *}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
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

# run NAME BUILD ROUND: one download; prints wall, CPU and CPU per thread group.
run() {
  mkdir "$WORK/down-$1-$3"
  python3 - "$1" "$WORK/down-$1-$3" "$2/bin/halvik-syncdriver" --user "$BENCH_USER" --password-file "$WORK/password" \
    "${TRUST[@]}" --remote-folder /seed "$WORK/down-$1-$3" "$URL" <<'PY'
import collections, os, re, subprocess, sys, time
name, folder, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
tck = os.sysconf("SC_CLK_TCK")
start = time.monotonic()
proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
last = {}
def sample():
    base = f"/proc/{proc.pid}/task"
    try:
        tids = os.listdir(base)
    except OSError:
        return
    for tid in tids:
        try:
            stat = open(f"{base}/{tid}/stat").read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        last[tid] = (comm, int(fields[11]) + int(fields[12]))
while proc.poll() is None:
    sample()
    time.sleep(0.01)
wall = time.monotonic() - start
groups = collections.defaultdict(lambda: [0, 0, 0])
for tid, (comm, ticks) in last.items():
    key = "main" if tid == str(proc.pid) else re.sub(r"[ _]?\d+$", "", comm)
    groups[key][0] += ticks
    groups[key][1] += 1
    groups[key][2] = max(groups[key][2], ticks)
total = sum(g[0] for g in groups.values())
# Each group: its threads, their CPU seconds together and the busiest one's.
parts = ", ".join(f"{k} x{n} {t / tck:.2f} (max {m / tck:.2f})" for k, (t, n, m) in sorted(groups.items(), key=lambda kv: -kv[1][0]) if t)
print(f"{name}: wall {wall:.2f} s, CPU {total / tck:.2f} s; {parts}")
if proc.returncode != 0:
    sys.exit(f"driver failed ({proc.returncode})")
PY
  diff -r --exclude='.sync_*' "$WORK/source" "$WORK/down-$1-$3" >/dev/null || { echo "download of $1 differs" >&2; exit 1; }
  rm -rf "$WORK/down-$1-$3"
}

read -ra specs <<<"$BUILDS"
echo "$COUNT files of 0-4 KiB, TLS=${TLS:-0}, $ROUNDS rounds, $(bench_load)"
for round in $(seq "$ROUNDS"); do
  n=${#specs[@]}
  for i in $(seq 0 $((n - 1))); do
    spec=${specs[$(((i + round - 1) % n))]}
    run "${spec%%=*}" "${spec#*=}" "$round"
  done
  echo "  after round $round: $(bench_load)"
done
