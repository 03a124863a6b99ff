#!/usr/bin/env bash
# Discovery of an unchanged tree (journal, local folder and the development
# server in process all agree) against find(1) listing the same tree with
# sizes and times, in one run.
#
#   bench/discovery_noop.sh [build-dir] [files]
#
# The tree: <files> small files in folders of 100.
set -euo pipefail

BUILD=${1:-build}
COUNT=${2:-100000}
BIN="$BUILD/bin/bench_discovery_noop"
[ -x "$BIN" ] || { echo "build first: ninja -C $BUILD bench_discovery_noop" >&2; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"

python3 - "$TREE" "$COUNT" <<'PY'
import os, sys
tree, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(tree, f"d{i // 10000}", f"folder{i // 100}")
    if i % 100 == 0:
        os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"file{i}.txt")
    with open(path, "w") as f:
        f.write("x" * (i % 64))
    os.utime(path, (1700000000 + i, 1700000000 + i))
PY

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# Warm the cache once so both sides read from memory.
find "$TREE" > /dev/null

for round in 1 2 3; do
  echo "== find -printf '%s %T@' (round $round)"
  t=$(date +%s%N); find "$TREE" -printf '%s %T@\n' > /dev/null; echo "  $(ms "$t") ms"
done
echo "== discovery, nothing to do (3 runs)"
"$BIN" "$TREE" 3 2>/dev/null
