# The real program (halvik-drive) for the program-level bench scripts:
# sourced after common.sh, inside scripts/with-test-session (a virtual
# display, a D-Bus session and an unlocked keyring).
#
# Gives a world of its own for each start ($WORK/world-<name>: settings,
# data, cache, runtime and configuration folders), a notification area
# (trayer) on the display, the account set up from the command line, more
# sync folders written into its configuration, and the wait for the tray icon.

# The program's own folders, as one environment for a start of it.
program_world() { # NAME
  local w="$WORK/world-$1"
  mkdir -p "$w/data" "$w/config" "$w/cache" "$w/runtime" "$w/conf"
  chmod 0700 "$w/runtime"
  echo "$w"
}

# The program's folder: the build's, or PROGRAM_BIN, a copy of another
# build's bin folder (its libraries found there first) for comparing two
# builds in one run.
PROGRAM_BIN=${PROGRAM_BIN:-}
program_bin() { echo "${PROGRAM_BIN:-$BUILD/bin}"; }

program_env() { # WORLD: the environment settings for env(1)
  echo "XDG_DATA_HOME=$1/data XDG_CONFIG_HOME=$1/config XDG_CACHE_HOME=$1/cache XDG_RUNTIME_DIR=$1/runtime QT_QPA_PLATFORM=xcb" \
    ${PROGRAM_BIN:+LD_LIBRARY_PATH=$PROGRAM_BIN}
}

# A notification area on the display, as a desktop panel gives one.
TRAYER_PID=
program_start_trayer() {
  bench_need_tool trayer trayer
  trayer --edge top --align right --widthtype pixel --width 120 --height 28 >/dev/null 2>&1 &
  TRAYER_PID=$!
  for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q '"panel"' && return 0
    sleep 0.05
  done
  echo "trayer did not start" >&2
  exit 1
}

# The windows embedded in the notification area (the tray icons), counted.
program_tray_icons() {
  local panel
  panel=$(xwininfo -root -tree 2>/dev/null | awk '/"panel"/ {print $1; exit}')
  [ -n "$panel" ] || { echo 0; return; }
  xwininfo -id "$panel" -tree 2>/dev/null | grep -c 'halvik-drive' || true
}

# program_set_up WORLD LOCAL REMOTE: the account of the bench user with one
# sync folder, set up from the command line as the README does it (the
# password is a fresh random one of a throw-away server; the command line
# is the only way the program takes it). PROGRAM_VFS=1 asks for virtual
# files (the Cloud Files mode, mounted where FUSE works), as a user gets them.
PROGRAM_VFS=${PROGRAM_VFS:-0}
program_set_up() {
  bench_mkcol "${3#/}" 2>/dev/null || true
  mkdir -p "$2"
  env $(program_env "$1") "$(program_bin)/halvik-drive" --confdir "$1/conf" --serverurl "$URL" --userid "$BENCH_USER" \
    --apppassword "$PASS" --localdirpath "$2" --remotedirpath "$3" --isvfsenabled "$PROGRAM_VFS" >"$1/setup.log" 2>&1 ||
    { echo "account set-up failed:" >&2; cat "$1/setup.log" >&2; exit 1; }
}

# program_add_folders WORLD COUNT [PREFIX]: COUNT more sync folders like the
# first one (local <first>-<n>, remote /<PREFIX><n>, PREFIX "f" by default),
# written into the configuration.
program_add_folders() {
  local n prefix=${3:-f}
  for n in $(seq "$2"); do bench_mkcol "$prefix$n" 2>/dev/null || true; done
  python3 - "$1/conf" "$2" "$prefix" <<'PY'
import glob, os, re, sys
conf, count, prefix = sys.argv[1], int(sys.argv[2]), sys.argv[3]
path = [p for p in glob.glob(os.path.join(conf, "*.cfg"))][0]
lines = open(path).read().split("\n")
pat = re.compile(r"^(\d+)\\Folders\\([^\\]+)\\(\w+)=(.*)$")
first = [pat.match(l) for l in lines if pat.match(l)]
if not first:
    sys.exit("no folder in " + path)
acc, alias = first[0].group(1), first[0].group(2)
entries = [(m.group(3), m.group(4)) for m in first if m.group(2) == alias]
out = []
for n in range(1, count + 1):
    for key, value in entries:
        if key == "localPath":
            local = value.rstrip("/") + f"-{n}/"
            os.makedirs(local, exist_ok=True)
            value = local
        elif key == "targetPath":
            value = f"/{prefix}{n}"
        out.append(f"{acc}\\Folders\\{alias}-{n}\\{key}={value}")
# Right after the first folder's keys, in the same group.
last = max(i for i, l in enumerate(lines) if pat.match(l))
lines[last + 1:last + 1] = out
open(path, "w").write("\n".join(lines))
PY
}

# program_start WORLD [arguments...]: the program in the background
# ($PROGRAM_PID), its log in WORLD/program.log; with PROGRAM_DEFAULT_LOGGING=1
# it logs as a user's start does (the log folder of its configuration).
PROGRAM_PID=
PROGRAM_DEFAULT_LOGGING=${PROGRAM_DEFAULT_LOGGING:-}
program_start() {
  local w=$1
  local logging=(--logfile "$w/program.log" --logflush)
  shift
  [ -z "$PROGRAM_DEFAULT_LOGGING" ] || logging=()
  env $(program_env "$w") "$(program_bin)/halvik-drive" --confdir "$w/conf" "${logging[@]}" "$@" >"$w/out.log" 2>&1 &
  PROGRAM_PID=$!
}

# Ends the program the way a user does from another terminal, then waits.
program_stop() { # WORLD
  env $(program_env "$1") "$(program_bin)/halvik-drive" --confdir "$1/conf" --quit >/dev/null 2>&1 || true
  for _ in $(seq 200); do
    kill -0 "$PROGRAM_PID" 2>/dev/null || break
    sleep 0.05
  done
  kill "$PROGRAM_PID" 2>/dev/null || true
  wait "$PROGRAM_PID" 2>/dev/null || true
  PROGRAM_PID=
}

program_cleanup() {
  [ -z "$PROGRAM_PID" ] || kill "$PROGRAM_PID" 2>/dev/null || true
  [ -z "$TRAYER_PID" ] || kill "$TRAYER_PID" 2>/dev/null || true
  bench_cleanup
}
trap program_cleanup EXIT
