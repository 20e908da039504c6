#!/usr/bin/env bash
# Builds the Debian packages and checks them without installing anything on
# this machine:
#   1. packaging/build-package.sh (dpkg-buildpackage, hardening flags);
#   2. lintian at its default level: no error and no warning;
#   3. the programs are hardened (bind-now, PIE, fortify, stack protector) and
#      the shared library has its soname;
#   4. the packages' files are unpacked into a staging root; every public
#      header compiles on its own (bus_pub.h also as C99), and examples/ is
#      built against the staged files twice: with CMake (find_package(orvane))
#      and with the C compiler and pkg-config orvane;
#   5. on a bus of its own (temporary directory, free semaphore keys) the
#      staged load balancer runs and every example build exchanges its
#      messages with it; then the server is ended by pid and the bus deleted.
#
# Usage: packaging/check-package.sh [OUT_DIR]   (default: build-package)
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-package}

step() { printf '\n== %s\n' "$*"; }
fail() {
    printf 'FAIL %s\n' "$*" >&2
    exit 1
}
ok() { printf 'ok   %s\n' "$*"; }
# The semaphore sets whose key lies in [BASE, BASE + 64): a bus of the
# service's 20 slots there uses BASE .. BASE + 20.
sets_in_range() { # sets_in_range BASE
    local k
    for k in $(ipcs -s | awk '$1 ~ /^0x/ { print $1 }'); do
        if ((k >= $1 && k < $1 + 64)); then echo "$k"; fi
    done
}

work=$(mktemp -d)
lb_pid=
bus_ini=
cleanup() {
    local rc=$?
    if [ -n "$lb_pid" ]; then
        kill -TERM "$lb_pid" 2>/dev/null || true
        wait "$lb_pid" 2>/dev/null || true
    fi
    if [ -n "$bus_ini" ] && [ -e "$work/bus/bus.shm" ]; then
        "$stage/usr/bin/orvane-busadm" delete -busini "$bus_ini" >/dev/null 2>&1 || rc=1
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT

step "build the packages"
"$top/packaging/build-package.sh" "$out"
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

step "lintian (default level)"
lintian_out=$(lintian "$out/orvane_${version}_${arch}.changes" 2>&1 | grep -v '^running with root privileges' || true)
[ -z "$lintian_out" ] || printf '%s\n' "$lintian_out"
if grep -qE '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi
ok "lintian: no error, no warning"

step "unpack the packages into a staging root"
stage=$work/stage
for p in orvane liborvane0 liborvane-dev; do
    dpkg-deb -x "$out/${p}_${version}_${arch}.deb" "$stage"
done
libdir=$stage/usr/lib/$multiarch
for f in "$stage"/usr/bin/orvane-* "$libdir/liborvane.so.$version"; do
    h=$(readelf -d -h -s --wide "$f")
    grep -q 'FLAGS.*BIND_NOW' <<<"$h" || fail "$f: not linked with -z now"
    grep -qE 'Type: +DYN' <<<"$h" || fail "$f: not position-independent"
    grep -q '__stack_chk_fail' <<<"$h" || fail "$f: no stack protector"
done
# Fortify replaces checked calls by their __*_chk forms where the size is
# known; each program has some.
for f in "$stage"/usr/bin/orvane-*; do
    grep -q '__[a-z]*_chk@' <<<"$(readelf -s --wide "$f")" || fail "$f: no fortified call"
done
ok "programs and library: bind-now, PIE, stack protector; programs fortified"
soname=$(readelf -d "$libdir/liborvane.so.$version" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = liborvane.so.0 ] || fail "soname is '$soname', not liborvane.so.0"
[ "$(readlink "$libdir/liborvane.so")" = liborvane.so.0 ] || fail "liborvane.so does not name liborvane.so.0"
ok "soname $soname"
# dh_compress leaves copyright as it is and compresses the others.
for f in README.md.gz log-lines.md.gz copyright; do
    [ -s "$stage/usr/share/doc/orvane/$f" ] || fail "/usr/share/doc/orvane/$f is missing"
done
grep -q '^License: Apache-2.0$' "$stage/usr/share/doc/orvane/copyright" || fail "copyright names no Apache-2.0"
ok "documentation: README.md, log-lines.md and copyright in /usr/share/doc/orvane"

step "every public header compiles on its own"
inc=$stage/usr/include
# shellcheck disable=SC2046
ace_cflags=$(pkg-config --cflags ACE)
for h in "$inc"/orvane/*.h; do
    name=orvane/$(basename "$h")
    # shellcheck disable=SC2086
    echo "#include <$name>" | g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$inc" $ace_cflags -x c++ - ||
        fail "$name does not compile as C++17"
done
echo '#include <orvane/bus_pub.h>' | gcc -std=c99 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$inc" -x c - ||
    fail "orvane/bus_pub.h does not compile as C99"
ok "$(ls "$inc"/orvane/*.h | wc -l) headers as C++17; orvane/bus_pub.h as C99"

step "the examples with CMake: find_package(orvane)"
cmake -S "$top/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$stage/usr" >"$work/cmake.log" 2>&1 &&
    cmake --build "$work/examples" -j "$(nproc)" >>"$work/cmake.log" 2>&1 || {
    cat "$work/cmake.log"
    fail "building examples/ with CMake"
}
ok "built $(cd "$work/examples" && echo orvane-example-*)"

step "the C example with pkg-config orvane"
pc=(env PKG_CONFIG_SYSROOT_DIR="$stage" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" pkg-config)
[ "$("${pc[@]}" --modversion orvane)" = "$version" ] || fail "pkg-config orvane: not version $version"
echo "cc $("${pc[@]}" --cflags --libs orvane)"
# shellcheck disable=SC2046
gcc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/register-pc" "$top/examples/register.c" \
    $("${pc[@]}" --cflags --libs orvane) || fail "building examples/register.c with pkg-config"
ok "built register-pc"

step "the task framework: orvane::common and pkg-config orvane-common"
mkdir -p "$work/common-src"
cat >"$work/common-src/common.cpp" <<'EOF_CPP'
// Uses the framework's static library (msg_size) with its ACE-based headers.
#include <orvane/msg_size.h>
#include <orvane/sswtask.h>

#include <cstdio>
#include <cstring>

int main() {
    Uni_Msg m;
    std::memset(static_cast<void*>(&m), 0, sizeof m);
    m.msgType = REGISTRY_REQ;
    std::printf("msg_size=%d\n", msg_size(&m));
    return 0;
}
EOF_CPP
cat >"$work/common-src/CMakeLists.txt" <<'EOF_CMAKE'
cmake_minimum_required(VERSION 3.16)
project(orvane_common_check LANGUAGES CXX)
find_package(orvane REQUIRED)
add_executable(common common.cpp)
set_target_properties(common PROPERTIES CXX_STANDARD 17)
target_link_libraries(common PRIVATE orvane::common)
EOF_CMAKE
cmake -S "$work/common-src" -B "$work/common" -DCMAKE_PREFIX_PATH="$stage/usr" >"$work/common.log" 2>&1 &&
    cmake --build "$work/common" >>"$work/common.log" 2>&1 || {
    cat "$work/common.log"
    fail "building against orvane::common"
}
pc_common=(env PKG_CONFIG_SYSROOT_DIR="$stage"
    PKG_CONFIG_LIBDIR="$libdir/pkgconfig:/usr/lib/$multiarch/pkgconfig:/usr/share/pkgconfig" pkg-config)
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror -o "$work/common-pc" "$work/common-src/common.cpp" \
    $("${pc_common[@]}" --cflags --libs orvane-common) || fail "building with pkg-config orvane-common"
for exe in "$work/common/common" "$work/common-pc"; do
    out=$(LD_LIBRARY_PATH="$libdir" "$exe") || fail "$exe: $out"
    grep -qx 'msg_size=[0-9]*' <<<"$out" || fail "$exe printed '$out'"
done
ok "built and ran with orvane::common and with pkg-config orvane-common ($out)"

step "a bus of its own and the staged load balancer"
mkdir -m 0700 "$work/bus"
key=0
for _ in $(seq 50); do
    k=$((0x4F560000 + (RANDOM % 4096) * 64))
    if [ -z "$(sets_in_range "$k")" ]; then
        key=$k
        break
    fi
done
[ "$key" != 0 ] || fail "no free semaphore key range"
bus_ini=$work/bus.ini
sed -e "s#^shmem_file=.*#shmem_file=$work/bus/bus.shm#" -e "s#^sem_key=.*#sem_key=$(printf '0x%08X' "$key")#" \
    "$stage/etc/orvane/bus.ini" >"$bus_ini"
busadm=$stage/usr/bin/orvane-busadm
"$busadm" create -busini "$bus_ini" >"$work/create.log" 2>&1 || {
    cat "$work/create.log"
    fail "orvane-busadm create"
}
"$stage/usr/bin/orvane-loadbalancer" -busini "$bus_ini" >"$work/lb.log" 2>&1 </dev/null &
lb_pid=$!
n=100
until "$busadm" status -busini "$bus_ini" 2>/dev/null | grep -qE '\(LoadBalTask *\) held=yes owner=[0-9]+\(alive\)'; do
    n=$((n - 1))
    [ "$n" -gt 0 ] && kill -0 "$lb_pid" 2>/dev/null || {
        cat "$work/lb.log"
        fail "the load balancer does not hold LoadBalTask"
    }
    sleep 0.1
done
ok "orvane-loadbalancer (pid $lb_pid) holds LoadBalTask"

run_example() { # run_example WHAT EXPECTED_LINE COMMAND...
    local what=$1 want=$2 got
    shift 2
    got=$("$@" -busini "$bus_ini" 2>"$work/example.err") || {
        printf '%s\n' "$got"
        cat "$work/example.err"
        fail "$what"
    }
    printf '%s\n' "$got"
    grep -qx "$want" <<<"$got" || fail "$what: no line '$want'"
    ok "$what"
}
run_example "C example (CMake) registers" "REGISTRY_ACK for SIP process 301" \
    "$work/examples/orvane-example-c" ConnectionTask1 301
run_example "C example (pkg-config) registers" "REGISTRY_ACK for SIP process 302" \
    env LD_LIBRARY_PATH="$libdir" "$work/register-pc" ConnectionTask2 302
run_example "C++ example (CMake) registers and seizes" "SEIZE_RESOURCE_ACK allocatedResId=303" \
    "$work/examples/orvane-example-cpp" ConnectionTask3 303

kill -TERM "$lb_pid"
wait "$lb_pid" 2>/dev/null || true
lb_pid=
"$busadm" delete -busini "$bus_ini" >/dev/null 2>&1 || fail "orvane-busadm delete"
left=$(sets_in_range "$key")
[ -z "$left" ] || fail "semaphore sets left: $left"
ok "server ended, bus deleted, no semaphore set left"
printf '\nall package checks passed\n'
