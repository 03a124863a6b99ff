#!/usr/bin/env bash
# One 1 GiB upload and download against the development server on loopback
# HTTP, side by side in the same run and against the same server process:
# curl (one PUT, one GET), the client's transfer jobs (one PUT through the
# upload device, one GET into a file), and the whole sync driver (a folder
# holding the file synced up, then into an empty folder: discovery,
# checksums, chunked upload, download and journal). Prints MiB/s and each
# client's share of curl's rate, with the CPU time (user + system) of each and
# the machine's load. The loopback limit for downloads: curl fetching the same
# file from a static server (python3 -m http.server) in the same run.
# The driver's download is judged against curl followed by `sync -f` (its
# journal records a downloaded file only once the file is on the disk, which
# plain curl does not wait for); plain curl's share is printed beside it.
# The driver's upload goes in chunks side by side into an upload folder joined
# by a MOVE: the same requests are timed for the transfer jobs alone ("jobs
# chunked") and for curl ("curl chunked", the chunks cut beforehand).
# Every timed upload meets the server in the same state: it keeps files in
# memory, and the first touch of memory it never had (the kernel clearing the
# pages) costs more than the upload's own work, so a gigabyte the server took
# once and gave back goes before the first round, and each upload's copy is
# deleted before the next upload starts.
#
#   bench/transfer_1gib.sh [SIZE_MIB] [build folder]
SIZE_MIB=${1:-1024}
BUILD=${2:-build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver bench_transfer_1gib halvik-syncdriver
bench_need_tool /usr/bin/time time
CLIENT="$BUILD/bin/bench_transfer_1gib"

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"
# An older modification time: the driver leaves a file alone that changed a moment ago.
touch -d '1 hour ago' "$WORK/source.bin"
bench_server_start

# A static server for the loopback limit of a GET.
mkdir "$WORK/static"
ln "$WORK/source.bin" "$WORK/static/source.bin"
STATIC_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/static" "$STATIC_PORT" >/dev/null 2>&1 &
STATIC_PID=$!
trap 'kill $STATIC_PID 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$STATIC_PORT/" && break; sleep 0.1; done

# cpu_of FILE: user + system seconds from a /usr/bin/time -f '%e %U %S' file.
cpu_of() { read -r _ u s <"$1"; python3 -c "print(f'{$u + $s:.1f}')"; }
wall_of() { read -r w _ <"$1"; echo "$w"; }

rate() { if [ -n "$1" ]; then python3 -c "print(f'{$SIZE_MIB / $1:.0f}')"; else echo n/a; fi; }
share() { if [ -n "$2" ]; then python3 -c "print(round(100 * $1 / $2))"; else echo n/a; fi; }

# The chunks of the driver's upload: as many side by side as the server takes
# (its "max_parallel_count"), eight rounds of them, 5 MB to 100 MiB each.
PARALLEL=$(bench_curl "$URL/ocs/v1.php/cloud/capabilities?format=json" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["ocs"]["data"]["capabilities"]["files"]["chunked_upload"]["max_parallel_count"])')
SIZE=$((SIZE_MIB * 1024 * 1024))
CHUNK=$(python3 -c "print(min(104857600, max(5000000, -(-$SIZE // ($PARALLEL * 8)))))")
mkdir "$WORK/parts"
split -b "$CHUNK" -d -a 5 --numeric-suffixes=1 "$WORK/source.bin" "$WORK/parts/"
SHA1=$(sha1sum "$WORK/source.bin" | cut -c1-40)
# curl_chunked ID: the chunks side by side into upload folder ID, then the MOVE
# with the checksum, as the driver sends them.
curl_chunked() {
  local folder="$URL/remote.php/dav/uploads/$BENCH_USER/$1" put=()
  bench_curl -f -X MKCOL -H "Destination: $DAV/curl-chunked.bin" -H "FR-Total-Length: $SIZE" "$folder" -o /dev/null
  for part in "$WORK"/parts/*; do
    put+=(-T "$part" "$folder/${part##*/}" -o /dev/null)
  done
  bench_curl -f -H 'Expect:' --parallel --parallel-max "$PARALLEL" "${put[@]}" 2>/dev/null
  bench_curl -f -X MOVE -H "Destination: $DAV/curl-chunked.bin" -H "FR-Checksum: SHA1:$SHA1" \
    -H "FR-Total-Length: $SIZE" -H 'X-FR-Mtime: 1700000000' "$folder/.file" -o /dev/null
}
export WORK URL DAV BENCH_USER SIZE PARALLEL SHA1
export -f curl_chunked bench_curl
# An older bench program takes no count of chunks and times no chunked upload.
CHUNKED_ARG=()
if "$CLIENT" 2>&1 | grep -q 'chunks side by side'; then
  CHUNKED_ARG=("$PARALLEL")
fi

# bench_delete NAME...: the bench user's files and folders of these names gone
# from the server (those missing are no error).
bench_delete() {
  for name in "$@"; do
    bench_curl -X DELETE "$DAV/$name" -o /dev/null || true
  done
}

# A fresh server's first gigabyte is the costliest: taken and given back
# before any timed line, so that no line pays for it alone.
bench_curl -f -H 'Expect:' -T "$WORK/source.bin" "$DAV/warm-up.bin" -o /dev/null
bench_delete warm-up.bin

for round in 1 2; do
  before=$(bench_load)
  # Each round starts on an empty server.
  bench_delete curl.bin client.bin client.bin.chunked curl-chunked.bin driver-up driver
  # curl: one PUT (without waiting for "100 Continue", as the client does not), one GET.
  /usr/bin/time -f '%e %U %S' -o "$WORK/t.curl-up" \
    curl -sS --netrc-file "$WORK/netrc" -f -H 'Expect:' -H 'X-FR-Mtime: 1700000000' -T "$WORK/source.bin" "$DAV/curl.bin" -o /dev/null
  /usr/bin/time -f '%e %U %S' -o "$WORK/t.curl-down" curl -sS --netrc-file "$WORK/netrc" -f "$DAV/curl.bin" -o "$WORK/curl.down"
  cmp -s "$WORK/source.bin" "$WORK/curl.down" || { echo "curl download differs"; exit 1; }
  curl_up=$(wall_of "$WORK/t.curl-up")
  curl_down=$(wall_of "$WORK/t.curl-down")
  rm -f "$WORK/curl.down"
  # curl followed by `sync -f` on the file system it wrote to: the file on the
  # disk, as the driver has it before its journal records the download.
  /usr/bin/time -f '%e %U %S' -o "$WORK/t.curl-sync" sh -c \
    'curl -sS --netrc-file "$1" -f "$2" -o "$3" && sync -f "$3"' sh "$WORK/netrc" "$DAV/curl.bin" "$WORK/curl.down"
  cmp -s "$WORK/source.bin" "$WORK/curl.down" || { echo "curl download differs"; exit 1; }
  curl_sync_down=$(wall_of "$WORK/t.curl-sync")
  rm -f "$WORK/curl.down"
  /usr/bin/time -f '%e %U %S' -o "$WORK/t.static" curl -sS -f "http://127.0.0.1:$STATIC_PORT/source.bin" -o "$WORK/static.down"
  cmp -s "$WORK/source.bin" "$WORK/static.down" || { echo "static download differs"; exit 1; }
  rm -f "$WORK/static.down"
  bench_delete curl.bin

  /usr/bin/time -f '%e %U %S' -o "$WORK/t.curl-chunked" bash -c 'curl_chunked "$1"' sh "bench$round"
  bench_delete curl-chunked.bin
  jobs_chunked=
  read -r jobs_up jobs_down jobs_chunked < <(/usr/bin/time -f '%e %U %S' -o "$WORK/t.jobs" \
    "$CLIENT" "$URL" "$BENCH_USER" "$WORK/password" "$WORK/source.bin" client.bin "$WORK/client.down" "${CHUNKED_ARG[@]}")
  cmp -s "$WORK/source.bin" "$WORK/client.down" || { echo "client download differs"; exit 1; }
  rm -f "$WORK/client.down"
  # The bench program deleted its single PUT's copy before its chunked upload.
  bench_delete client.bin client.bin.chunked

  # The driver: a folder with the file, synced up; then an empty folder synced down.
  rm -rf "$WORK/driver-up" "$WORK/driver-down"
  mkdir "$WORK/driver-up" "$WORK/driver-down"
  ln "$WORK/source.bin" "$WORK/driver-up/big.bin"
  bench_mkcol driver
  /usr/bin/time -f '%e %M %U %S' -o "$WORK/t.up" "${DRIVER[@]}" --remote-folder /driver "$WORK/driver-up" "$URL" >/dev/null
  /usr/bin/time -f '%e %M %U %S' -o "$WORK/t.down" "${DRIVER[@]}" --remote-folder /driver "$WORK/driver-down" "$URL" >/dev/null
  cmp -s "$WORK/source.bin" "$WORK/driver-down/big.bin" || { echo "driver download differs"; exit 1; }
  read -r driver_up up_kib up_user up_sys <"$WORK/t.up"
  read -r driver_down down_kib down_user down_sys <"$WORK/t.down"
  rm -rf "$WORK/driver-up" "$WORK/driver-down"

  printf 'round %d, %d MiB (%s before, %s after)\n' "$round" "$SIZE_MIB" "$before" "$(bench_load)"
  printf '  static   download %5s MiB/s (curl from python3 -m http.server: the loopback limit), CPU %s s\n' \
    "$(rate "$(wall_of "$WORK/t.static")")" "$(cpu_of "$WORK/t.static")"
  printf '  curl     upload %5s MiB/s (CPU %s s)   download %5s MiB/s (CPU %s s)\n' \
    "$(rate "$curl_up")" "$(cpu_of "$WORK/t.curl-up")" "$(rate "$curl_down")" "$(cpu_of "$WORK/t.curl-down")"
  printf '  curl+sync download %5s MiB/s (CPU %s s): the yardstick for the driver'"'"'s download, whose journal records only files on the disk\n' \
    "$(rate "$curl_sync_down")" "$(cpu_of "$WORK/t.curl-sync")"
  printf '  jobs     upload %5s MiB/s (%3s%% of curl)   download %5s MiB/s (%3s%% of curl)   CPU %s s for all three\n' \
    "$(rate "$jobs_up")" "$(share "$curl_up" "$jobs_up")" "$(rate "$jobs_down")" "$(share "$curl_down" "$jobs_down")" "$(cpu_of "$WORK/t.jobs")"
  printf '  chunked  upload, %s side by side of %s bytes: curl %5s MiB/s (CPU %s s), jobs %5s MiB/s (%3s%% of curl chunked, %3s%% of curl)\n' \
    "$PARALLEL" "$CHUNK" "$(rate "$(wall_of "$WORK/t.curl-chunked")")" "$(cpu_of "$WORK/t.curl-chunked")" \
    "$(rate "$jobs_chunked")" "$(share "$(wall_of "$WORK/t.curl-chunked")" "$jobs_chunked")" "$(share "$curl_up" "$jobs_chunked")"
  printf '  driver   upload %5s MiB/s (%3s%% of curl, CPU %s s)   download %5s MiB/s (%3s%% of curl+sync, %3s%% of curl, CPU %s s)   peak %d / %d MiB\n' \
    "$(rate "$driver_up")" "$(share "$curl_up" "$driver_up")" "$(python3 -c "print(f'{$up_user + $up_sys:.1f}')")" \
    "$(rate "$driver_down")" "$(share "$curl_sync_down" "$driver_down")" "$(share "$curl_down" "$driver_down")" \
    "$(python3 -c "print(f'{$down_user + $down_sys:.1f}')")" \
    $((up_kib / 1024)) $((down_kib / 1024))
done
