#!/usr/bin/env bash
# The format check of every C++ file and clang-tidy (.clang-tidy) on the
# product and the tools: lint.sh BUILD_DIR, where BUILD_DIR holds the
# compile_commands.json of a build. Exit 1 at the first finding of either.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
cd "$top"
format=$(command -v clang-format-14 || command -v clang-format)
tidy=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)

echo "== clang-format"
# Every source of the tree, build directories aside (a checkout may come
# without git, as on a fresh machine).
find . \( -name .git -o -name 'build' -o -name 'build-*' -o -name 'obj-*' \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | xargs -0 "$format" --dry-run --Werror

echo "== clang-tidy"
[ -f "$build/compile_commands.json" ] || { echo "lint.sh: no $build/compile_commands.json" >&2; exit 1; }
files=()
# run-clang-tidy takes regular expressions: each file is anchored, so that
# bridge/main.cpp does not also pick bench/bridge/main.cpp.
for dir in bridge bus common loadbalancer management tools tools/cli wstub; do
  for f in "$dir"/*.cpp; do [ -e "$f" ] && files+=("^$top/$f\$"); done
done
start=$SECONDS
# -quiet leaves only the findings; any finding is an error (.clang-tidy).
"$tidy" -p "$build" -j "$(nproc)" -quiet "${files[@]}" > "$build/clang-tidy.log" 2>&1 || {
  grep -E "(warning|error):" "$build/clang-tidy.log" >&2 || cat "$build/clang-tidy.log" >&2
  echo "lint.sh: clang-tidy found the above" >&2
  exit 1
}
echo "clang-tidy: ${#files[@]} files, no finding, $((SECONDS - start)) s"
