#!/usr/bin/env bash
# Initial upload and initial download of 10,000 small files against the
# development server on loopback HTTP: the sync driver (one sync run of a
# folder) next to `rclone copy` (WebDAV remote), in one run against the same
# server process. Two rounds; the tool that goes first alternates.
#
#   bench/small_files_10k.sh [COUNT] [build folder]
#
# The tree: COUNT files of 0 to 4 KiB in folders of 100. Every copy is
# checked against the source (download: byte for byte; upload: by listing).
COUNT=${1:-10000}
BUILD=${2:-build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver halvik-syncdriver
bench_need_tool rclone rclone
bench_need_tool /usr/bin/time time

bench_make_tree "$WORK/source" "$COUNT" 4096
bench_server_start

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

# Files below a folder (journal files of the driver left out).
tree_listing() { (cd "$1" && find . -type f ! -name '.sync_*' -printf '%P %s\n' | sort); }
server_listing() { "${RCLONE[@]}" lsl "bench:$1" | awk '{print $4, $1}' | sort; }
tree_listing "$WORK/source" >"$WORK/source.list"

check_upload() {
  server_listing "$1" >"$WORK/server.list"
  cmp -s "$WORK/source.list" "$WORK/server.list" || { echo "upload to $1 differs from the source" >&2; exit 1; }
}
check_download() {
  diff -r --exclude='.sync_*' "$WORK/source" "$1" >/dev/null || { echo "download into $1 differs from the source" >&2; exit 1; }
}

client_up() { # round
  cp -a "$WORK/source" "$WORK/client-up-$1"
  bench_mkcol "client-up-$1"
  bench_timed "$WORK/t.client-up" "${DRIVER[@]}" --remote-folder "/client-up-$1" "$WORK/client-up-$1" "$URL"
  check_upload "client-up-$1"
}
rclone_up() {
  bench_timed "$WORK/t.rclone-up" "${RCLONE[@]}" copy "$WORK/source" "bench:rclone-up-$1"
  check_upload "rclone-up-$1"
}
# Both download the folder that rclone uploaded in this round.
client_down() {
  mkdir "$WORK/client-down-$1"
  bench_timed "$WORK/t.client-down" "${DRIVER[@]}" --remote-folder "/rclone-up-$1" "$WORK/client-down-$1" "$URL"
  check_download "$WORK/client-down-$1"
}
rclone_down() {
  bench_timed "$WORK/t.rclone-down" "${RCLONE[@]}" copy "bench:rclone-up-$1" "$WORK/rclone-down-$1"
  check_download "$WORK/rclone-down-$1"
}

echo "$COUNT files of 0-4 KiB in folders of 100, $(rclone version | head -1)"
for round in 1 2; do
  before=$(bench_load)
  if [ $((round % 2)) -eq 1 ]; then
    client_up $round; rclone_up $round; client_down $round; rclone_down $round
  else
    rclone_up $round; client_up $round; rclone_down $round; client_down $round
  fi
  read -r cu cu_kib <"$WORK/t.client-up"
  read -r ru _ <"$WORK/t.rclone-up"
  read -r cd cd_kib <"$WORK/t.client-down"
  read -r rd _ <"$WORK/t.rclone-down"
  printf 'round %d  upload: client %6.2f s, rclone %6.2f s (client/rclone %s)   download: client %6.2f s, rclone %6.2f s (client/rclone %s)\n' \
    "$round" "$cu" "$ru" "$(bench_div "$cu" "$ru")" "$cd" "$rd" "$(bench_div "$cd" "$rd")"
  printf '         client peak memory: upload %d MiB, download %d MiB;  %s before, %s after\n' \
    $((cu_kib / 1024)) $((cd_kib / 1024)) "$before" "$(bench_load)"
  rm -rf "$WORK/client-up-$round" "$WORK/client-down-$round" "$WORK/rclone-down-$round"
done
