#!/usr/bin/env bash
# trevik-cron under 10,000 due jobs, before and after: builds the trevik-cron of an older
# commit (default 7ae19a8, one thread per run) out of the tree, the current one in the release
# build, and runs bench/cron_load.py on both side by side.
#   bench/cron_load.sh [commit] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
commit=${1:-7ae19a8}
seconds=${2:-60}
before=${CRON_LOAD_BEFORE_DIR:-/tmp/trevik-cron-before-$commit}
if [[ ! -x $before/build/cmd/trevik/cron/trevik-cron ]]; then
  rm -rf "$before" && mkdir -p "$before/src"
  git archive "$commit" | tar -x -C "$before/src"
  cmake -S "$before/src" -B "$before/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTREVIK_TESTS=OFF >/dev/null
  cmake --build "$before/build" -j "${JOBS:-4}" --target trevik-cron >/dev/null
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTREVIK_TESTS=OFF >/dev/null
cmake --build build-release -j "${JOBS:-4}" --target trevik-cron >/dev/null
python3 bench/cron_load.py --seconds "$seconds" \
  "before=$before/build/cmd/trevik/cron/trevik-cron" "after=build-release/cmd/trevik/cron/trevik-cron"
