#!/usr/bin/env bash
# What the build costs: the ten slowest compile units and link steps of a build
# folder (from its .ninja_log), the time all steps took together, and, for a
# build this script ran, the build's CPU time (user+system) and what it comes
# to on two cores (the steps replayed on two workers in their dependency
# order, each scaled so that all of them add up to the CPU time measured).
#
#   bench/build_cost.sh [build folder]           report on the folder's last build
#   bench/build_cost.sh --build DIR [JOBS]       configure DIR afresh, build everything with
#                                                ccache off and JOBS jobs (default 4), report
#
# Step times in .ninja_log are wall times: on a busy machine they grow with
# the load, the CPU time does not. Run it from the source tree's root.
set -euo pipefail

if [ "${1:-}" = "--build" ]; then
  BUILD=${2:?"--build needs a build folder"}
  JOBS=${3:-4}
  if [ -e "$BUILD/build.ninja" ]; then
    echo "$BUILD already holds a build; give a new folder" >&2
    exit 2
  fi
  export CCACHE_DISABLE=1
  /usr/bin/time -f '%U %S %e' -o "$BUILD.configure-time" \
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  mv "$BUILD.configure-time" "$BUILD/configure-time"
  /usr/bin/time -f '%U %S %e' -o "$BUILD/build-time" cmake --build "$BUILD" -j "$JOBS" >"$BUILD/build-output.log"
else
  BUILD=${1:-build}
fi

[ -f "$BUILD/.ninja_log" ] || { echo "no .ninja_log in $BUILD" >&2; exit 2; }
GRAPH=$(mktemp)
trap 'rm -f "$GRAPH"' EXIT
ninja -C "$BUILD" -t graph all >"$GRAPH" 2>/dev/null || true

python3 - "$BUILD" "$GRAPH" <<'EOF'
import os, re, sys, heapq
build, graph = sys.argv[1], sys.argv[2]

# The last entry of each output; outputs of one step share its times and hash.
last = {}
with open(os.path.join(build, ".ninja_log")) as log:
    for line in log:
        if line.startswith("#"):
            continue
        start, end, _, output, cmdhash = line.rstrip("\n").split("\t")
        last[output] = (int(start), int(end), cmdhash)
steps = {}
for output, (start, end, cmdhash) in last.items():
    steps.setdefault((start, end, cmdhash), []).append(output)

def kind(outputs):
    if any(o.endswith(".o") for o in outputs):
        return "compile"
    if any(o.endswith((".gch", ".pch")) for o in outputs):
        return "compile"
    if any(re.search(r"(^|/)bin/|\.so(\.|$)|\.a$", o) for o in outputs):
        return "link"
    return "other"

rows = {"compile": [], "link": [], "other": []}
for (start, end, _), outputs in steps.items():
    shown = min(outputs, key=len)
    rows[kind(outputs)].append(((end - start) / 1000.0, shown))

total = sum(d for k in rows.values() for d, _ in k)
for name in ("compile", "link"):
    print(f"slowest {name} steps (s, wall):")
    for seconds, output in sorted(rows[name], reverse=True)[:10]:
        print(f"  {seconds:7.1f}  {output}")
print()
for name in ("compile", "link", "other"):
    print(f"{name:8s} {len(rows[name]):5d} steps {sum(d for d, _ in rows[name]) / 60:8.1f} min")
print(f"all      {sum(len(v) for v in rows.values()):5d} steps {total / 60:8.1f} min (sum of step wall times)")

timefile = os.path.join(build, "build-time")
if not os.path.exists(timefile):
    sys.exit(0)
user, system, elapsed = map(float, open(timefile).read().split()[-3:])
cpu = user + system
print(f"build CPU time {cpu / 60:.1f} min (user {user / 60:.1f}, system {system / 60:.1f}), wall {elapsed / 60:.1f} min")

# Replays the steps on two workers: a step starts once the steps making its
# inputs ended, first come first served in the order the build started them.
label, into = {}, {}
for line in open(graph):
    m = re.match(r'"(0x[0-9a-f]+)" \[label="([^"]*)"', line)
    if m:
        label[m.group(1)] = m.group(2)
        continue
    m = re.match(r'"(0x[0-9a-f]+)" -> "(0x[0-9a-f]+)"', line)
    if m:
        into.setdefault(m.group(2), []).append(m.group(1))
# A file's producing step is keyed by its log entry; files without one cost nothing.
scale = cpu / total if total else 1.0
def step_of(node):
    return last.get(label.get(node, ""))
memo = {}
def needs(node):
    # The logged steps this node waits for, through unlogged nodes.
    if node in memo:
        return memo[node]
    result = set()
    for parent in into.get(node, []):
        entry = step_of(parent)
        if entry:
            result.add(entry)
        else:
            result |= needs(parent)
    memo[node] = result
    return result
sys.setrecursionlimit(100000)
deps = {}
for node in label:
    entry = step_of(node)
    if entry:
        deps.setdefault(entry, set()).update(d for d in needs(node) if d != entry)
for entry in steps:
    deps.setdefault(entry, set())
waiting = {e: len(d) for e, d in deps.items()}
users = {}
for e, d in deps.items():
    for x in d:
        users.setdefault(x, []).append(e)
ready = [(e[0], e) for e, n in waiting.items() if n == 0]
heapq.heapify(ready)
done_at = {}
running = []
clock = 0.0
while ready or running:
    while ready and len(running) < 2:
        _, e = heapq.heappop(ready)
        end = clock + (e[1] - e[0]) / 1000.0 * scale
        heapq.heappush(running, (end, e))
    end, e = heapq.heappop(running)
    clock = end
    done_at[e] = end
    for u in users.get(e, []):
        waiting[u] -= 1
        if waiting[u] == 0:
            heapq.heappush(ready, (u[0], u))
print(f"on two cores: {clock / 60:.1f} min (CPU/2 is {cpu / 120:.1f} min; the rest is the serial tail)")
EOF
