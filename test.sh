#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in the
# normal build, then under AddressSanitizer with UndefinedBehaviorSanitizer and
# under ThreadSanitizer. ORVANE_TEST_BUILDS="normal" runs only the first.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
for kind in ${ORVANE_TEST_BUILDS:-normal address thread}; do
  case $kind in
    normal) dir=$top/build; opts=() ;;
    address|thread) dir=$top/build-$kind; opts=(-DORVANE_SANITIZE=$kind -DORVANE_BENCH=OFF) ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
  echo "== $kind build"
  "$top/scripts/build.sh" "$dir" "${opts[@]}"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
done
