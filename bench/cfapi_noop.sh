#!/usr/bin/env bash
# Whole sync runs with nothing to do in Cloud Files mode (dehydrated
# placeholders, the folder mounted over itself) beside plain mode (every file
# downloaded), on the same tree of the development server in process.
#
#   bench/cfapi_noop.sh [build-dir] [files] [runs]
BUILD=${1:-build}
COUNT=${2:-10000}
RUNS=${3:-3}
. "$(dirname "$0")/common.sh"
bench_need_built bench_cfapi_noop
echo "$(bench_load) before"
"$BUILD/bin/bench_cfapi_noop" "$COUNT" "$RUNS" 2>/dev/null
echo "$(bench_load) after"
