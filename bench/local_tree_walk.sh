#!/usr/bin/env bash
# The local directory reader and the exclude matching against find(1) listing
# the same tree with sizes, times and inodes, in one run.
#
#   bench/local_tree_walk.sh [build-dir] [files]
#
# The tree: <files> small files in folders of 100, a few of them matching
# the exclude list, which holds the usual temporary-file patterns.
set -euo pipefail

BUILD=${1:-build}
COUNT=${2:-100000}
BIN="$BUILD/bin/bench_local_tree_walk"
[ -x "$BIN" ] || { echo "build first: ninja -C $BUILD bench_local_tree_walk" >&2; exit 2; }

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
    name = f"file{i}.tmp" if i % 1000 == 0 else f"file{i}.txt"
    with open(os.path.join(folder, name), "w") as f:
        f.write("x" * (i % 64))
PY
cat > "$WORK/sync-exclude.lst" <<'LST'
*~
~$*
.~lock.*
*.tmp
*.part
.DS_Store
Thumbs.db
*/build/cache
LST

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# Warm the cache once so both sides read from memory.
find "$TREE" > /dev/null

echo "== $(cut -d' ' -f1-3 /proc/loadavg) load on $(nproc) cores"
echo "== find -printf size, time, inode"
/usr/bin/time -f '%e %U %S' -o "$WORK/find.time" find "$TREE" -printf '%s %T@ %i\n' > /dev/null
read -r wall user system < "$WORK/find.time"
python3 -c "print(f'  {$wall * 1000:.0f} ms (cpu {($user + $system) * 1000:.0f} ms)')"
echo "== directory reader (and exclude matching)"
"$BIN" "$TREE" "$WORK/sync-exclude.lst" | sed 's/^/  /'
