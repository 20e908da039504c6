#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in the
# normal build, then the Debian packages' checks (packaging/check-package.sh:
# package build, lintian, the examples against the packaged library), then
# under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and then runs the fuzz targets for a bounded time.
# ORVANE_TEST_BUILDS="normal" runs only the first build (and no fuzzing unless
# ORVANE_FUZZ_SECONDS is set).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
for kind in ${ORVANE_TEST_BUILDS:-normal package address thread}; do
  case $kind in
    package)
      echo "== package"
      "$top/packaging/check-package.sh" "$top/build-package"
      continue ;;
    normal) dir=$top/build; opts=() ;;
    address|thread) dir=$top/build-$kind; opts=(-DORVANE_SANITIZE=$kind -DORVANE_BENCH=OFF) ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
  echo "== $kind build"
  "$top/scripts/build.sh" "$dir" "${opts[@]}"
  run=()
  # ThreadSanitizer of this compiler cannot map its shadow memory on kernels
  # that randomise mmap with more bits; without address randomisation it always can.
  if [ "$kind" = thread ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  (cd "$dir" && "${run[@]}" ctest --output-on-failure -j "$jobs")
done
# The fuzz targets, each for a bounded time (ORVANE_FUZZ_SECONDS, default 60),
# after the three builds; with only some builds asked for, only when
# ORVANE_FUZZ_SECONDS is set. ORVANE_FUZZ_SECONDS=0 skips them. fuzz/run.sh
# first installs what the fuzz build lacks (scripts/setup.sh --fuzz).
if [ "${ORVANE_FUZZ_SECONDS:-}" != 0 ] && { [ -z "${ORVANE_TEST_BUILDS:-}" ] || [ -n "${ORVANE_FUZZ_SECONDS:-}" ]; }; then
  echo "== fuzz"
  ORVANE_FUZZ_BUILD=$top/build-fuzz "$top/fuzz/run.sh"
fi
