#!/usr/bin/env bash
# Initial upload and initial download of 10,000 small files against the
# development server on loopback HTTP, side by side in one run against the
# same server process:
#   - the sync driver (one sync run of a folder);
#   - rclone 1.60 (Debian) as 16 processes side by side, each copying its
#     share of the folders (`--files-from`). One rclone process paces every
#     WebDAV call at 10 ms (about 100 calls per second whatever --transfers
#     says), so a single process is no yardstick;
#   - `curl --parallel --parallel-max 8` with one URL per file (folders made
#     first with MKCOL): the floor of what HTTP/1.1 with 8 connections costs.
# Two rounds; the tool that goes first alternates. Wall time, CPU time
# (user + system, children included) and the machine's load for each.
#
#   bench/small_files_10k.sh [COUNT] [build folder]
#
# BASELINE=<another build folder> runs that build's sync driver too, against
# the same server in the same rounds (before and after a change, side by
# side; the order of the two alternates with the rounds).
#
# TLS=1 serves HTTPS (a throw-away certificate authority the server makes;
# every tool is told to trust it), as a user's server would: Qt's HTTP
# channel reads an answer's status line and headers a byte per call, which
# over plain HTTP is a system call per byte and over TLS a copy from the
# decrypted buffer, so the two modes weigh the client's per-request cost
# differently against curl's.
#
# The tree: COUNT files of 0 to 4 KiB in folders of 100. Every copy is
# checked against the source (download: byte for byte; upload: by listing).
COUNT=${1:-10000}
BUILD=${2:-build}
RCLONE_SHARDS=${RCLONE_SHARDS:-16}
CURL_PARALLEL=${CURL_PARALLEL:-8}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
BASELINE=${BASELINE:-}
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE/bin/halvik-syncdriver" ]; then
  echo "no sync driver in $BASELINE/bin" >&2
  exit 2
fi
bench_need_tool rclone rclone
bench_need_tool /usr/bin/time time

bench_make_tree "$WORK/source" "$COUNT" 4096
TLS=${TLS:-0}
TRUST=()
if [ "$TLS" = 1 ]; then
  bench_server_start --tls-generate "$WORK/tls"
  DRIVER+=(--trust-certificate "$WORK/tls/ca.pem")
  TRUST=(--trust-certificate "$WORK/tls/ca.pem")
  export CURL_CA_BUNDLE="$WORK/tls/ca.pem"
else
  bench_server_start
fi

# rclone reads the password obscured from a private config file.
(
  umask 077
  cat >"$WORK/rclone.conf" <<EOF
[bench]
type = webdav
url = $DAV
vendor = other
user = $BENCH_USER
pass = $(rclone obscure - <"$WORK/password")
EOF
)
RCLONE=(rclone --config "$WORK/rclone.conf" --log-level ERROR)
[ "$TLS" != 1 ] || RCLONE+=(--ca-cert "$WORK/tls/ca.pem")

# Files below a folder (journal files of the driver left out).
tree_listing() { (cd "$1" && find . -type f ! -name '.sync_*' -printf '%P %s\n' | sort); }
server_listing() { "${RCLONE[@]}" lsl "bench:$1" | awk '{print $4, $1}' | sort; }
tree_listing "$WORK/source" >"$WORK/source.list"
(cd "$WORK/source" && find . -mindepth 1 -type d -printf '%P\n' | sort) >"$WORK/folders.list"
(cd "$WORK/source" && find . -type f -printf '%P\n' | sort) >"$WORK/files.list"

# The rclone shards: the leaf folders dealt round-robin, each shard's files listed.
mkdir -p "$WORK/shards"
python3 - "$WORK/files.list" "$WORK/shards" "$RCLONE_SHARDS" <<'PY'
import os, sys
files, out, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
folders = {}
for line in open(files):
    folders.setdefault(os.path.dirname(line.strip()), []).append(line)
shards = [[] for _ in range(n)]
for i, folder in enumerate(sorted(folders)):
    shards[i % n].extend(folders[folder])
for i, lines in enumerate(shards):
    open(os.path.join(out, f"shard{i}"), "w").writelines(lines)
PY

check_upload() {
  server_listing "$1" >"$WORK/server.list"
  cmp -s "$WORK/source.list" "$WORK/server.list" || { echo "upload to $1 differs from the source" >&2; exit 1; }
}
check_download() {
  diff -r --exclude='.sync_*' "$WORK/source" "$1" >/dev/null || { echo "download into $1 differs from the source" >&2; exit 1; }
}

# bench_cpu_timed OUT COMMAND...: OUT gets "<wall s> <user+sys s> <peak KiB>".
bench_cpu_timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$out.raw" "$@" >"$out.log" 2>&1 || {
    echo "failed: $*" >&2
    tail -20 "$out.log" >&2
    return 1
  }
  read -r wall user sys kib <"$out.raw"
  echo "$wall $(python3 -c "print(f'{$user + $sys:.2f}')") $kib" >"$out"
}

client_up() { # round
  cp -a "$WORK/source" "$WORK/client-up-$1"
  bench_mkcol "client-up-$1"
  bench_cpu_timed "$WORK/t.client-up" "${DRIVER[@]}" --remote-folder "/client-up-$1" "$WORK/client-up-$1" "$URL"
  check_upload "client-up-$1"
}
# Both download what rclone uploaded in this round.
client_down() {
  mkdir "$WORK/client-down-$1"
  bench_cpu_timed "$WORK/t.client-down" "${DRIVER[@]}" --remote-folder "/rclone-up-$1" "$WORK/client-down-$1" "$URL"
  check_download "$WORK/client-down-$1"
}

# The baseline build's driver, the same way (folders base-up-N, base-down-N).
base_up() {
  [ -n "$BASELINE" ] || return 0
  cp -a "$WORK/source" "$WORK/base-up-$1"
  bench_mkcol "base-up-$1"
  bench_cpu_timed "$WORK/t.base-up" "$BASELINE/bin/halvik-syncdriver" --user "$BENCH_USER" --password-file "$WORK/password" "${TRUST[@]}" \
    --remote-folder "/base-up-$1" "$WORK/base-up-$1" "$URL"
  check_upload "base-up-$1"
}
base_down() {
  [ -n "$BASELINE" ] || return 0
  mkdir "$WORK/base-down-$1"
  bench_cpu_timed "$WORK/t.base-down" "$BASELINE/bin/halvik-syncdriver" --user "$BENCH_USER" --password-file "$WORK/password" "${TRUST[@]}" \
    --remote-folder "/rclone-up-$1" "$WORK/base-down-$1" "$URL"
  check_download "$WORK/base-down-$1"
}

# All shards side by side; the wall time is the whole group's.
rclone_shards() { # from-prefix to-prefix
  local pids=() i
  for i in $(seq 0 $((RCLONE_SHARDS - 1))); do
    "${RCLONE[@]}" copy --files-from "$WORK/shards/shard$i" "$1" "$2" &
    pids+=($!)
  done
  local failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  return $failed
}
rclone_up() {
  bench_mkcol "rclone-up-$1"
  bench_cpu_timed "$WORK/t.rclone-up" bash -c "$(declare -f rclone_shards); $(declare -p RCLONE RCLONE_SHARDS WORK); rclone_shards '$WORK/source' 'bench:rclone-up-$1'"
  check_upload "rclone-up-$1"
}
rclone_down() {
  bench_cpu_timed "$WORK/t.rclone-down" bash -c "$(declare -f rclone_shards); $(declare -p RCLONE RCLONE_SHARDS WORK); rclone_shards 'bench:rclone-up-$1' '$WORK/rclone-down-$1'"
  check_download "$WORK/rclone-down-$1"
}

# curl: one config file per direction (the upload's in steps, see common.sh).
curl_up() {
  local target="curl-up-$1"
  bench_mkcol "$target"
  bench_cpu_timed "$WORK/t.curl-up" bash -c "$(bench_curl_upload_command "$target")"
  check_upload "$target"
}
curl_down() {
  local from="rclone-up-$1" into="$WORK/curl-down-$1"
  sed "s|.*|url = \"$DAV/$from/&\"\noutput = \"$into/&\"|" "$WORK/files.list" >"$WORK/curl-get.cfg"
  bench_cpu_timed "$WORK/t.curl-down" curl -sS --netrc-file "$WORK/netrc" -f --create-dirs --parallel --parallel-max "$CURL_PARALLEL" -K "$WORK/curl-get.cfg"
  check_download "$into"
  # Twice the connections: when this is not faster, the server is not what limits the others.
  sed "s|.*|url = \"$DAV/$from/&\"\noutput = \"$into-wide/&\"|" "$WORK/files.list" >"$WORK/curl-get-wide.cfg"
  bench_cpu_timed "$WORK/t.curl-down-wide" curl -sS --netrc-file "$WORK/netrc" -f --create-dirs --parallel --parallel-max $((CURL_PARALLEL * 2)) -K "$WORK/curl-get-wide.cfg"
  check_download "$into-wide"
}

echo "$COUNT files of 0-4 KiB in folders of 100; $(nproc) cores; $([ "$TLS" = 1 ] && echo HTTPS || echo plain HTTP) on loopback"
echo "yardsticks: $(rclone version | head -1) x $RCLONE_SHARDS processes side by side (each paces every WebDAV call at 10 ms);"
echo "            $(curl --version | head -1 | cut -d' ' -f1-2) --parallel-max $CURL_PARALLEL (HTTP/1.1, one request per file and folder)"
row() { # label file
  read -r wall cpu kib <"$2"
  printf '    %-22s %7.2f s   CPU %7.2f s   peak %4d MiB\n' "$1" "$wall" "$cpu" $((kib / 1024))
}
for round in 1 2; do
  before=$(bench_load)
  if [ $((round % 2)) -eq 1 ]; then
    client_up $round; base_up $round; rclone_up $round; curl_up $round
    client_down $round; base_down $round; rclone_down $round; curl_down $round
  else
    rclone_up $round; curl_up $round; base_up $round; client_up $round
    rclone_down $round; curl_down $round; base_down $round; client_down $round
  fi
  after=$(bench_load)
  read -r cu _ <"$WORK/t.client-up"; read -r ru _ <"$WORK/t.rclone-up"; read -r ku _ <"$WORK/t.curl-up"
  read -r cd _ <"$WORK/t.client-down"; read -r rd _ <"$WORK/t.rclone-down"; read -r kd _ <"$WORK/t.curl-down"
  echo "round $round ($before before, $after after)"
  echo "  upload"
  row "client" "$WORK/t.client-up"; [ -z "$BASELINE" ] || row "client (baseline)" "$WORK/t.base-up"
  row "rclone x$RCLONE_SHARDS" "$WORK/t.rclone-up"; row "curl --parallel $CURL_PARALLEL" "$WORK/t.curl-up"
  echo "  download"
  row "client" "$WORK/t.client-down"; [ -z "$BASELINE" ] || row "client (baseline)" "$WORK/t.base-down"
  row "rclone x$RCLONE_SHARDS" "$WORK/t.rclone-down"; row "curl --parallel $CURL_PARALLEL" "$WORK/t.curl-down"
  row "curl --parallel $((CURL_PARALLEL * 2))" "$WORK/t.curl-down-wide"
  printf '  client: upload %s files/s, %sx faster than rclone x%d, %sx curl'"'"'s time; download %s files/s, %sx faster than rclone, %sx curl'"'"'s time\n' \
    "$(bench_div "$COUNT" "$cu" 0)" "$(bench_div "$ru" "$cu")" "$RCLONE_SHARDS" "$(bench_div "$cu" "$ku")" \
    "$(bench_div "$COUNT" "$cd" 0)" "$(bench_div "$rd" "$cd")" "$(bench_div "$cd" "$kd")"
  if [ -n "$BASELINE" ]; then
    read -r bu _ <"$WORK/t.base-up"; read -r bd _ <"$WORK/t.base-down"
    printf '  baseline client: upload %s files/s, %sx faster than rclone x%d, %sx curl'"'"'s time; download %s files/s, %sx faster than rclone, %sx curl'"'"'s time\n' \
      "$(bench_div "$COUNT" "$bu" 0)" "$(bench_div "$ru" "$bu")" "$RCLONE_SHARDS" "$(bench_div "$bu" "$ku")" \
      "$(bench_div "$COUNT" "$bd" 0)" "$(bench_div "$rd" "$bd")" "$(bench_div "$bd" "$kd")"
  fi
  rm -rf "$WORK/client-up-$round" "$WORK/client-down-$round" "$WORK/rclone-down-$round" "$WORK/curl-down-$round" "$WORK/curl-down-$round-wide"
  rm -rf "$WORK/base-up-$round" "$WORK/base-down-$round"
done
