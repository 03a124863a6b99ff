#!/usr/bin/env bash
# One 1 GiB upload and download against the development server on loopback
# HTTP, side by side in the same run and against the same server process:
# curl (one PUT, one GET), the client's transfer jobs (one PUT through the
# upload device, one GET into a file), and the whole sync driver (a folder
# holding the file synced up, then into an empty folder: discovery,
# checksums, chunked upload, download and journal). Prints MiB/s and each
# client's share of curl's rate.
#
#   bench/transfer_1gib.sh [SIZE_MIB] [build folder]
SIZE_MIB=${1:-1024}
BUILD=${2:-build}
. "$(dirname "$0")/common.sh"
bench_need_built halvik-devserver bench_transfer_1gib halvik-syncdriver
bench_need_tool /usr/bin/time time
CLIENT="$BUILD/bin/bench_transfer_1gib"

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"
bench_server_start

rate() { python3 -c "print(f'{$SIZE_MIB / $1:.0f}')"; }
share() { python3 -c "print(round(100 * $1 / $2))"; }
seconds() { python3 -c "print(($2 - $1) / 1e9)"; }

for round in 1 2; do
  before=$(bench_load)
  # Each round starts on an empty server (the server keeps files in memory).
  for name in curl.bin client.bin driver-up driver; do
    bench_curl -X DELETE "$DAV/$name" -o /dev/null || true
  done
  # curl: one PUT (without waiting for "100 Continue", as the client does not), one GET.
  start=$(date +%s%N)
  bench_curl -f -H 'Expect:' -H 'X-FR-Mtime: 1700000000' -T "$WORK/source.bin" "$DAV/curl.bin" -o /dev/null
  mid=$(date +%s%N)
  bench_curl -f "$DAV/curl.bin" -o "$WORK/curl.down"
  end=$(date +%s%N)
  cmp -s "$WORK/source.bin" "$WORK/curl.down" || { echo "curl download differs"; exit 1; }
  curl_up=$(seconds "$start" "$mid")
  curl_down=$(seconds "$mid" "$end")
  rm -f "$WORK/curl.down"

  read -r jobs_up jobs_down < <("$CLIENT" "$URL" "$BENCH_USER" "$WORK/password" "$WORK/source.bin" client.bin "$WORK/client.down")
  cmp -s "$WORK/source.bin" "$WORK/client.down" || { echo "client download differs"; exit 1; }
  rm -f "$WORK/client.down"

  # The driver: a folder with the file, synced up; then an empty folder synced down.
  rm -rf "$WORK/driver-up" "$WORK/driver-down"
  mkdir "$WORK/driver-up" "$WORK/driver-down"
  ln "$WORK/source.bin" "$WORK/driver-up/big.bin"
  bench_mkcol driver
  bench_timed "$WORK/t.up" "${DRIVER[@]}" --remote-folder /driver "$WORK/driver-up" "$URL"
  bench_timed "$WORK/t.down" "${DRIVER[@]}" --remote-folder /driver "$WORK/driver-down" "$URL"
  cmp -s "$WORK/source.bin" "$WORK/driver-down/big.bin" || { echo "driver download differs"; exit 1; }
  read -r driver_up up_kib <"$WORK/t.up"
  read -r driver_down down_kib <"$WORK/t.down"
  rm -rf "$WORK/driver-up" "$WORK/driver-down"

  printf 'round %d, %d MiB (%s before, %s after)\n' "$round" "$SIZE_MIB" "$before" "$(bench_load)"
  printf '  curl     upload %5s MiB/s   download %5s MiB/s\n' "$(rate "$curl_up")" "$(rate "$curl_down")"
  printf '  jobs     upload %5s MiB/s (%3s%% of curl)   download %5s MiB/s (%3s%% of curl)\n' \
    "$(rate "$jobs_up")" "$(share "$curl_up" "$jobs_up")" "$(rate "$jobs_down")" "$(share "$curl_down" "$jobs_down")"
  printf '  driver   upload %5s MiB/s (%3s%% of curl)   download %5s MiB/s (%3s%% of curl)   peak %d / %d MiB\n' \
    "$(rate "$driver_up")" "$(share "$curl_up" "$driver_up")" "$(rate "$driver_down")" "$(share "$curl_down" "$driver_down")" \
    $((up_kib / 1024)) $((down_kib / 1024))
done
