#!/bin/bash
# The sync driver's run over an empty folder, two builds alternated on one
# development server: wall and CPU time (user + system, from the kernel's
# accounting of the finished child) of every run, then the best and the median
# of each build, beside curl fetching status.php (one process, one request)
# timed the same way in every round. The first run of each builds the folder's
# journal and is not counted. Each process is timed from Python around its
# start and end, nothing else in between (no /usr/bin/time, whose own start
# would land in the wall time: see bench/README.md, "Loading and measuring
# start-up").
#
#   bench/empty_run_ab.sh [RUNS] [BUILD] [BASELINE]   (default 30 build /work/main/build)
RUNS=${1:-30}
BUILD=${2:-build}
BASELINE=${3:-/work/main/build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-syncdriver
bench_server_start
bench_mkcol empty
mkdir -p "$WORK/this" "$WORK/base"
echo "load: $(cat /proc/loadavg)"
python3 - "$RUNS" "$BUILD/bin/halvik-syncdriver" "$BASELINE/bin/halvik-syncdriver" "$WORK" "$BENCH_USER" "$URL" <<'PY'
import os, resource, statistics, subprocess, sys, time
runs, this, base, work, user, url = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]

def timed(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall * 1000, cpu * 1000

def run(driver, folder):
    return timed([driver, "--user", user, "--password-file", work + "/password", "--remote-folder", "/empty",
                  work + "/" + folder, url])

results = {"this": [], "base": [], "curl": []}
run(this, "this"); run(base, "base")
for i in range(runs):
    order = [("this", this), ("base", base)] if i % 2 == 0 else [("base", base), ("this", this)]
    for name, driver in order:
        results[name].append(run(driver, name))
    results["curl"].append(timed(["curl", "-sS", "-o", "/dev/null", url + "/status.php"]))
for name in ("this", "base", "curl"):
    wall = [w for w, _ in results[name]]
    cpu = [c for _, c in results[name]]
    print(f"{name}: wall best {min(wall):.1f} median {statistics.median(wall):.1f} ms; "
          f"CPU best {min(cpu):.1f} median {statistics.median(cpu):.1f} ms ({runs} runs)")
PY
echo "load: $(cat /proc/loadavg)"
