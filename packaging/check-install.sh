#!/usr/bin/env bash
# What a programmer gets from an install: installs the build tree into a
# temporary prefix (cmake --install with DESTDIR, so nothing outside it is
# written) and checks that every file lands under that prefix and that the
# units name the installed programs, then builds the C and C++ examples
# against it through pkg-config and through find_package(orvane), a C-only
# client without ACE's pkg-config file too, and runs them against the build's
# load balancer on a bus of its own. Used by the tests:
#
#   packaging/check-install.sh SOURCE_DIR BUILD_DIR
#
# Exit status 0 when every step passed; 1 after the first that failed.
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
# shellcheck source=../scripts/lib.sh
. "$src/scripts/lib.sh"

fail() {
    echo "FAIL $*" >&2
    exit 1
}
ok() { printf 'ok   %s\n' "$*"; }

work=$(mktemp -d)
lb_pid=
bus_ini=
cleanup() {
    local rc=$?
    [ -n "$lb_pid" ] && stop "$lb_pid"
    if [ -n "$bus_ini" ]; then
        "$build/bin/orvane-busadm" delete --force -busini "$bus_ini" >/dev/null 2>&1 || rc=1
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT INT TERM

prefix=/opt/orvane-check
DESTDIR=$work/stage cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install"; }
root=$work/stage$prefix
libdir=$root/lib
[ -d "$libdir/cmake/orvane" ] || libdir=$(dirname "$(find "$root" -name orvaneConfig.cmake -printf '%h')")/..
libdir=$(cd "$libdir" && pwd)
ok "installed into $root"

# Every file follows the prefix given to the install, none stays at a path of
# the prefix the build was configured with (the configuration, the defaults
# file and the units included).
outside=$(cd "$work/stage" && find . -mindepth 1 ! -type d ! -path ".$prefix/*" | sed 's/^\.//')
[ -z "$outside" ] || fail "installed outside the prefix $prefix:"$'\n'"$outside"
# And the units name the programs and files of this install.
units=0
for t in "$src"/packaging/systemd/*.service.in; do
    u=$root/lib/systemd/system/$(basename "$t" .in)
    [ -s "$u" ] || fail "no unit $u"
    paths=$(sed -nE 's/^(Exec[A-Za-z]*|EnvironmentFile)=-?//p' "$u" | grep -oE '(^| )/[^ ]+' | tr -d ' ')
    [ -n "$paths" ] || fail "$u names no program"
    for f in $paths; do
        case $f in
        "$prefix"/*) [ -e "$work/stage$f" ] || fail "$u names $f, which the install has not" ;;
        *) fail "$u names $f, outside the prefix $prefix" ;;
        esac
    done
    units=$((units + 1))
done
ok "every file under $prefix; the $units units name its programs and files"

# pkg-config: the prefix follows the .pc file's place (--define-prefix).
pc() { PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --define-prefix "$@"; }
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/register-pc" "$src/examples/register.c" \
    $(pc --cflags --libs orvane) || fail "C example with pkg-config orvane"
# The records' C headers, all at once, as C99.
printf '#include <orvane/bus_pub.h>\n#include <orvane/management_msg_c.h>\n#include <orvane/uni_msg_c.h>\nint main(void) { ManagementMsg_t m; Uni_Msg u; (void)m; (void)u; return ICB_QueEnumCount() < 0 ? 0 : 1; }\n' \
    >"$work/headers.c"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/headers" "$work/headers.c" \
    $(pc --cflags --libs orvane) || fail "the C headers as C99"
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$work/seize-pc" "$src/examples/seize.cpp" \
    $(pc --cflags --libs orvane-common) || fail "C++ example with pkg-config orvane-common"
ok "C and C++ examples built with pkg-config"

cmake -S "$src/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$root" >"$work/ex.log" 2>&1 &&
    cmake --build "$work/examples" >>"$work/ex.log" 2>&1 || { cat "$work/ex.log"; fail "examples with find_package"; }
ok "examples built with find_package(orvane)"

# A C client where ACE's pkg-config file cannot be found.
mkdir -p "$work/c-only" "$work/no-pc"
cp "$src/examples/register.c" "$work/c-only/"
cat >"$work/c-only/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(c_only LANGUAGES C)
find_package(orvane REQUIRED CONFIG)
if(TARGET orvane::common OR orvane_common_FOUND)
  message(FATAL_ERROR "orvane::common without ACE")
endif()
add_executable(register register.c)
target_link_libraries(register PRIVATE orvane::bus)
CMAKE
PKG_CONFIG_LIBDIR=$work/no-pc cmake -S "$work/c-only" -B "$work/c-only/build" -DCMAKE_PREFIX_PATH="$root" \
    >"$work/c-only.log" 2>&1 && cmake --build "$work/c-only/build" >>"$work/c-only.log" 2>&1 ||
    { cat "$work/c-only.log"; fail "C-only find_package(orvane) without ACE's pkg-config file"; }
sed -i 's/find_package(orvane REQUIRED CONFIG)/find_package(orvane REQUIRED CONFIG COMPONENTS common)/' \
    "$work/c-only/CMakeLists.txt"
if PKG_CONFIG_LIBDIR=$work/no-pc cmake -S "$work/c-only" -B "$work/c-only/build2" \
    -DCMAKE_PREFIX_PATH="$root" >"$work/c-only2.log" 2>&1; then
    fail "find_package(orvane COMPONENTS common) succeeded without ACE"
fi
grep -q "orvane::common needs ACE" "$work/c-only2.log" || { cat "$work/c-only2.log"; fail "no reason given"; }
ok "C-only find_package(orvane) without ACE; COMPONENTS common refused, saying why"

# A bus of its own and the build's load balancer.
key=0
for _ in $(seq 50); do
    k=$((0x4F570000 + (RANDOM % 4096) * 64))
    if [ -z "$(sets_in_range "$k" 64)" ]; then
        key=$k
        break
    fi
done
[ "$key" != 0 ] || fail "no free semaphore key range"
mkdir -m 0700 "$work/bus"
sed -e "s#^shmem_file=.*#shmem_file=$work/bus/bus.shm#" -e "s#^sem_key=.*#sem_key=$(printf '0x%08X' "$key")#" \
    "$src/etc/bus.ini" >"$work/bus.ini"
"$build/bin/orvane-busadm" create -busini "$work/bus.ini" >"$work/create.log" 2>&1 ||
    { cat "$work/create.log"; fail "orvane-busadm create"; }
bus_ini=$work/bus.ini
"$build/bin/orvane-loadbalancer" --log-priority error -busini "$bus_ini" >"$work/lb.log" 2>&1 </dev/null &
lb_pid=$!
n=100
until "$build/bin/orvane-busadm" status -busini "$bus_ini" 2>/dev/null |
    grep -qE '\(LoadBalTask *\) held=yes owner=[0-9]+\(alive\)'; do
    n=$((n - 1))
    [ "$n" -gt 0 ] && kill -0 "$lb_pid" 2>/dev/null || { cat "$work/lb.log"; fail "no load balancer"; }
    sleep 0.1
done

run() { # run EXPECTED_LINE COMMAND...
    local want=$1 got
    shift
    got=$(LD_LIBRARY_PATH=$libdir "$@" -busini "$bus_ini" 2>"$work/run.err") ||
        { printf '%s\n' "$got"; cat "$work/run.err"; fail "$1"; }
    grep -qxE "$want" <<<"$got" || { printf '%s\n' "$got"; fail "$1: no line '$want'"; }
    # Built against the install, not the build tree.
    # Read whole first: grep -q ending the pipe early would fail it (pipefail).
    local libs
    libs=$(LD_LIBRARY_PATH=$libdir ldd "$1")
    grep -q "$libdir/liborvane.so" <<<"$libs" || fail "$1 does not use $libdir"
}
run "REGISTRY_ACK for SIP process 401" "$work/register-pc" ConnectionTask1 401
run "REGISTRY_ACK for SIP process 402" "$work/c-only/build/register" ConnectionTask2 402
run "REGISTRY_ACK for SIP process 403" "$work/examples/orvane-example-c" ConnectionTask3 403
# The second call agent's seize may get either: both are registered then.
run "SEIZE_RESOURCE_ACK allocatedResId=404" "$work/seize-pc" ConnectionTask4 404
run "SEIZE_RESOURCE_ACK allocatedResId=40[45]" "$work/examples/orvane-example-cpp" TranH323Task 405
ok "the examples ran against the load balancer"
