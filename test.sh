#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: once in the
# normal build, then the Debian packages' checks (packaging/check-package.sh:
# package build, lintian, the examples against the packaged library), then
# the packages under a real systemd in a throw-away box
# (packaging/systemd-check.sh; as root where the box can boot, and said to be
# skipped, with the reason, elsewhere), then
# under AddressSanitizer with UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and then runs the fuzz targets for a bounded time.
# ORVANE_TEST_BUILDS="normal" runs only the first build (and no fuzzing unless
# ORVANE_FUZZ_SECONDS is set).
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/setup.sh"
jobs=$(nproc)
for kind in ${ORVANE_TEST_BUILDS:-normal package systemd address thread}; do
  case $kind in
    package)
      echo "== package"
      "$top/packaging/check-package.sh" "$top/build-package"
      continue ;;
    systemd)
      echo "== systemd"
      rc=0
      "$top/packaging/systemd-check.sh" "$top/build-systemd-check" || rc=$?
      # 77: the check could not run here and has said why.
      if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then exit "$rc"; fi
      continue ;;
    normal) dir=$top/build; opts=(-DORVANE_MAN=ON) ;;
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
  # The format check and clang-tidy, once, on the normal build's compile commands.
  if [ "$kind" = normal ]; then
    echo "== lint"
    "$top/scripts/lint.sh" "$dir"
  fi
done
# The fuzz targets, each for a bounded time (ORVANE_FUZZ_SECONDS, default 60),
# after the three builds; with only some builds asked for, only when
# ORVANE_FUZZ_SECONDS is set. ORVANE_FUZZ_SECONDS=0 skips them. fuzz/run.sh
# first installs what the fuzz build lacks (scripts/setup.sh --fuzz).
if [ "${ORVANE_FUZZ_SECONDS:-}" != 0 ] && { [ -z "${ORVANE_TEST_BUILDS:-}" ] || [ -n "${ORVANE_FUZZ_SECONDS:-}" ]; }; then
  echo "== fuzz"
  ORVANE_FUZZ_BUILD=$top/build-fuzz "$top/fuzz/run.sh"
fi
