#!/usr/bin/env bash
# The journal against the sqlite3 command-line tool, in one run: 100,000 record
# writes in one transaction, then 100,000 lookups by path and by inode.
#
#   bench/journal_records.sh [build-dir] [count]
#
# The sqlite3 side runs the same work as SQL scripts: the journal's metadata
# table and its indexes (less the one over the journal's own SQL function), the
# same pragmas, every insert in one transaction, and one SELECT per lookup (by
# primary key, and by inode).
set -euo pipefail

BUILD=${1:-build}
COUNT=${2:-100000}
BIN="$BUILD/bin/bench_journal_records"
[ -x "$BIN" ] || { echo "build first: ninja -C $BUILD bench_journal_records" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is needed (scripts/setup installs it)" >&2; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

echo "== journal ($COUNT records)"
"$BIN" "$WORK" "$COUNT" | sed 's/^/  /; s/$/ ms/'

python3 - "$WORK" "$COUNT" <<'PY'
import sys
work, count = sys.argv[1], int(sys.argv[2])
path = lambda i: f"folder{i // 100}/file{i}.txt"
head = ("PRAGMA locking_mode=EXCLUSIVE;\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n")
with open(f"{work}/write.sql", "w") as f:
    f.write(head)
    # The journal's table with every column and index, except the index over
    # parent_hash(path): the sqlite3 tool does not have that function.
    f.write("CREATE TABLE metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,"
            "gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),fileid VARCHAR(128),"
            "remotePerm VARCHAR(128),filesize BIGINT,ignoredChildrenRemote INT,contentChecksum TEXT,"
            "contentChecksumTypeId INTEGER,e2eMangledName TEXT,isE2eEncrypted INTEGER,e2eCertificateFingerprint TEXT,"
            "isShared INTEGER,lastShareStateFetchedTimestmap INTEGER,sharedByMe INTEGER,lock INTEGER,lockType INTEGER,"
            "lockOwnerDisplayName TEXT,lockOwnerId TEXT,lockOwnerEditor TEXT,lockTime INTEGER,lockTimeout INTEGER,"
            "lockToken TEXT,isLivePhoto INTEGER,livePhotoFile TEXT,quotaBytesUsed BIGINT DEFAULT -1 NOT NULL,"
            "quotaBytesAvailable BIGINT DEFAULT -1 NOT NULL,PRIMARY KEY(phash));\n")
    f.write("CREATE INDEX metadata_fileid ON metadata(fileid);\n"
            "CREATE INDEX metadata_inode ON metadata(inode);\n"
            "CREATE INDEX metadata_path ON metadata(path);\n"
            "CREATE INDEX metadata_e2e_id ON metadata(e2eMangledName);\n"
            "CREATE INDEX metadata_e2e_status ON metadata (path, phash, type, isE2eEncrypted);\n")
    f.write("BEGIN;\n")
    for i in range(count):
        p = path(i)
        f.write(f"INSERT OR REPLACE INTO metadata VALUES ({i * 2654435761 % (1 << 62)},{len(p)},'{p}',{i + 1},0,0,0,"
                f"1700000000,0,'5f3c2a1b9e','{i + 1000}ocabcdef','GWDNVR',4096,0,"
                f"'da39a3ee5e6b4b0d3255bfef95601890afd80709',1,'',0,'',0,0,0,0,0,'','','',0,0,'',0,'',-1,-1);\n")
    f.write("COMMIT;\n")
with open(f"{work}/by-path.sql", "w") as f:
    f.write(head)
    for i in range(count):
        f.write(f"SELECT * FROM metadata WHERE phash={i * 2654435761 % (1 << 62)};\n")
with open(f"{work}/by-inode.sql", "w") as f:
    f.write(head)
    for i in range(count):
        f.write(f"SELECT * FROM metadata WHERE inode={i + 1};\n")
PY

echo "== sqlite3 $(sqlite3 --version | cut -d' ' -f1) ($COUNT records)"
for phase in write:write.sql lookup-path:by-path.sql lookup-inode:by-inode.sql; do
  name=${phase%%:*}; script=${phase#*:}
  start=$(date +%s%N)
  sqlite3 "$WORK/cli.db" < "$WORK/$script" > /dev/null
  echo "  $name $(ms "$start") ms"
done
