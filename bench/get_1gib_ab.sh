#!/usr/bin/env bash
# The development server's GET of one large file beside static servers, all
# fetched by curl into /dev/null in the same rounds (the order turning each
# round): each given server binary in memory mode and with a data folder, and
# as yardsticks nginx (sendfile; installed with apt when missing) and
# python3's http.server, these two serving the very file the data-folder
# servers keep (hard links on the same disk, in the page cache). Every body is
# checked against the source once. Prints each server's MiB/s and the CPU
# seconds of its process per GET, the medians over the rounds and the load.
#
#   bench/get_1gib_ab.sh [SIZE_MIB] [ROUNDS] SERVER_BINARY...
#   (e.g. bench/get_1gib_ab.sh 1024 5 /work/main/build/bin/halvik-devserver build/bin/halvik-devserver)
SIZE_MIB=${1:-1024}
ROUNDS=${2:-5}
shift 2 || true
. "$(dirname "$0")/common.sh"
[ $# -gt 0 ] || set -- "$BUILD/bin/halvik-devserver"
bench_need_tool nginx nginx-light

head -c $((SIZE_MIB * 1024 * 1024)) /dev/urandom >"$WORK/source.bin"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

NAMES=()
PIDS=()
URLS=()
trap 'kill "${PIDS[@]}" 2>/dev/null || true; bench_cleanup' EXIT
# start_devserver NAME BINARY [OPTIONS]: a server with the bench user and the file.
start_devserver() {
  local name=$1 binary=$2 url
  shift 2
  bench_devserver_run "$binary" "$name" "$@"
  PIDS+=("$BENCH_RUN_PID")
  url="$BENCH_RUN_URL/remote.php/dav/files/$BENCH_USER/big.bin"
  bench_curl -f -H 'Expect:' -T "$WORK/source.bin" "$url" -o /dev/null
  NAMES+=("$name")
  URLS+=("$url")
}
i=0
for binary in "$@"; do
  i=$((i + 1))
  start_devserver "dev$i-memory" "$binary"
  mkdir "$WORK/data$i"
  start_devserver "dev$i-data" "$binary" --data "$WORK/data$i"
done
for i in $(seq $#); do echo "dev$i: ${!i}"; done

# The yardsticks serve the file a data-folder server keeps.
mkdir "$WORK/static"
ln "$(find "$WORK/data1" -name big.bin -type f | head -1)" "$WORK/static/big.bin"
# nginx's worker runs as another user: it may pass through the scratch folder
# (whose secrets are files of their own that only their owner reads).
chmod o+x "$WORK"
chmod o+rx "$WORK/static"
chmod o+r "$WORK/static/big.bin"
port=$(free_port)
mkdir "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $WORK/nginx/pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$port; root $WORK/static; }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
NAMES+=(nginx)
URLS+=("http://127.0.0.1:$port/big.bin")
port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/static" "$port" >/dev/null 2>&1 &
PIDS+=($!)
NAMES+=(python-http.server)
URLS+=("http://127.0.0.1:$port/big.bin")
for url in "${URLS[@]}"; do
  for _ in $(seq 50); do curl -s -o /dev/null "${url%/*}/" && break; sleep 0.1; done
done

# The CPU clock ticks (user + system) of a process; nginx's work is its worker's.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
worker_of() { local c; c=$(cat /proc/"$1"/task/*/children 2>/dev/null | awk '{print $1; exit}'); echo "${c:-$1}"; }

for i in "${!URLS[@]}"; do
  bench_curl -f "${URLS[$i]}" -o "$WORK/check.bin"
  cmp -s "$WORK/source.bin" "$WORK/check.bin" || { echo "${NAMES[$i]}: the body differs" >&2; exit 1; }
  rm -f "$WORK/check.bin"
done

: >"$WORK/results"
n=${#URLS[@]}
for round in $(seq "$ROUNDS"); do
  line="round $round ($(bench_load))"
  for k in $(seq 0 $((n - 1))); do
    i=$(((k + round - 1) % n))
    pid=$(worker_of "${PIDS[$i]}")
    t0=$(ticks "$pid")
    /usr/bin/time -f '%e' -o "$WORK/t" curl -sS --netrc-file "$WORK/netrc" -f "${URLS[$i]}" -o /dev/null
    t1=$(ticks "$pid")
    read -r wall <"$WORK/t"
    rate=$(python3 -c "print(f'{$SIZE_MIB / max($wall, 0.01):.0f}')")
    cpu=$(python3 -c "print(f'{($t1 - $t0) / 100:.2f}')")
    echo "${NAMES[$i]} $rate $cpu" >>"$WORK/results"
    line+="; ${NAMES[$i]} $rate MiB/s (server CPU $cpu s)"
  done
  echo "$line"
done
echo "medians of $ROUNDS rounds ($(bench_load)):"
bench_medians "$WORK/results" MiB/s "server CPU s"
