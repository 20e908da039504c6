#!/usr/bin/env bash
# Builds the fuzz build (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each fuzz target for a bounded time.
#
#   fuzz/run.sh [TARGET...]        all targets when none is named
#
# ORVANE_FUZZ_SECONDS   seconds per target (default 60)
# ORVANE_FUZZ_BUILD     build directory (default build-fuzz in the repository)
#
# Each target starts from its seeds (fuzz/corpus/<target>) and its kept
# regression inputs (tests/regress/<target>), and keeps what it learns in the
# build directory for the next run. A crash, leak, hang or broken invariant
# stops that target, leaves the input in the build directory's
# fuzz-artifacts/ and makes the script exit 1 once every target has run.
# The targets' own output is dropped (-close_fd_mask); the fuzzer's and the
# sanitizers' reports go to build-dir/fuzz-<target>.log. An interrupted
# fuzzer (Ctrl-C) ends the script with exit 130. clang and its runtimes are
# installed first when missing (scripts/setup.sh --fuzz).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_FUZZ_BUILD:-$top/build-fuzz}
seconds=${ORVANE_FUZZ_SECONDS:-60}
all=(cfg lb mgt mgt_getparam busfile)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

# Largest input of each target: room for several records, a whole bus file.
max_len() {
  case $1 in
    cfg) echo 8192 ;;
    lb | mgt_getparam) echo 16384 ;;
    mgt) echo 2200 ;;
    busfile) echo 26604 ;;
    *) echo "unknown fuzz target: $1" >&2; exit 2 ;;
  esac
}
for t in "${targets[@]}"; do max_len "$t" >/dev/null; done

"$top/scripts/setup.sh" --fuzz
echo "== fuzz build ($build)"
CC=clang CXX=clang++ "$top/scripts/build.sh" "$build" -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF \
  -DORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

failed=()
for t in "${targets[@]}"; do
  corpus=$build/fuzz-corpus/$t
  artifacts=$build/fuzz-artifacts/$t
  tmp=$build/fuzz-tmp/$t
  mkdir -p "$corpus" "$artifacts" "$tmp"
  seeds=("$top/fuzz/corpus/$t")
  [ -d "$top/tests/regress/$t" ] && seeds+=("$top/tests/regress/$t")
  log=$build/fuzz-$t.log
  echo "== fuzz_$t for ${seconds} s"
  rc=0
  TMPDIR=$tmp "$build/bin/fuzz_$t" "$corpus" "${seeds[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$(max_len "$t")" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 -close_fd_mask=3 >"$log" 2>&1 || rc=$?
  # A fuzzer that crashed could not remove its workspace (bus file, semaphore sets).
  for left in "$tmp"/orvane-fuzz.*; do
    [ -d "$left" ] && ORVANE_FUZZ_CLEANUP=$left "$build/bin/fuzz_$t" || true
  done
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    echo "   ${runs:-?} executions, no fault"
  elif [ "$rc" -eq 72 ] || [ "$rc" -eq 130 ]; then
    # libFuzzer's exit status when interrupted (-interrupted_exitcode).
    echo "   interrupted after ${runs:-?} executions; log: $log"
    exit 130
  else
    failed+=("$t")
    echo "   FAULT after ${runs:-?} executions (exit $rc); log: $log"
    { grep -m5 -E '^(==[0-9]+==ERROR|SUMMARY|fuzz target|.*Test unit written to)' "$log" || true; } |
      sed 's/^/   /'
    echo "   reproduce: $build/bin/fuzz_$t <input>; once mended, keep the input in tests/regress/$t/"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: faults in ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s), ${seconds} s each, no fault"
