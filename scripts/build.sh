#!/usr/bin/env bash
# Configures and builds into a build directory: build.sh DIR [cmake options...]
# The strict build of development and CI: benchmarks and -Werror on, unless
# the options given turn them off (a plain cmake build has both off).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" -DORVANE_BENCH=ON -DORVANE_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
