#!/usr/bin/env bash
# Tries the Debian packages end to end, as a new user would: builds them
# (packaging/build-package.sh), installs them, runs the bus and both servers,
# asks both servers through orvane-peer, builds and runs the examples against
# the installed library, stops everything, purges the packages and checks that
# nothing is left behind (files, unit links, user, group, semaphore sets,
# runtime directory).
#
# Under systemd the units are started and stopped with systemctl. Elsewhere (a
# container) the units are checked with systemd-analyze and their own
# ExecStart/ExecStop lines are run by hand as the units' user, with the
# runtime directory, umask, empty capability set and private network that
# systemd would give them; with strace at hand, every system call they make
# is checked against the units' system-call filter.
#
# Needs root; installs and purges the packages orvane, liborvane0 and
# liborvane-dev on this machine.
# Usage: packaging/try-package.sh [OUT_DIR]   (default: build-package)
# The units' command lines are split into words as systemd splits them.
# shellcheck disable=SC2086,SC2016
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-package}
pkg=orvane
pkgs=(orvane liborvane0 liborvane-dev)
unitdir=/lib/systemd/system
wantsdir=/etc/systemd/system/multi-user.target.wants
config=/etc/orvane/bus.ini

step() { printf '\n== %s\n' "$*"; }
ok() { printf 'ok   %s\n' "$*"; }
fail() {
    printf 'FAIL %s\n' "$*" >&2
    exit 1
}
check() { # check DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}
unit_key() { sed -n "s/^$2=//p" "$unitdir/$1" | tail -n 1; }
# Runs apt-get with ARGS..., shows the lines of its output that match
# PATTERN, and returns apt-get's failure with its whole output.
apt_get() { # apt_get PATTERN ARGS...
    local pattern=$1 out
    shift
    if ! out=$(DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1); then
        printf '%s\n' "$out" >&2
        return 1
    fi
    grep -E "$pattern" <<<"$out" || true
}
# Sends SIG to each pid and waits up to 5 s for each to end; what is left
# then gets SIGKILL, and the return status is 1.
end_pids() { # end_pids SIG PID...
    local sig=$1 pid n rc=0
    shift
    for pid in "$@"; do kill -"$sig" "$pid" 2>/dev/null || true; done
    for pid in "$@"; do
        n=50
        while kill -0 "$pid" 2>/dev/null && [ "$n" -gt 0 ]; do
            sleep 0.1
            n=$((n - 1))
        done
        if kill -0 "$pid" 2>/dev/null; then
            echo "pid $pid still runs 5 s after SIG$sig: killed" >&2
            kill -KILL "$pid" 2>/dev/null || true
            rc=1
        fi
        wait "$pid" 2>/dev/null || true
    done
    return "$rc"
}
# The semaphore sets of a bus (base key and slot count of its configuration
# file) that exist now, one key a line.
bus_sem_keys() { # bus_sem_keys BASE SLOTS
    local key
    for key in $(ipcs -s | awk '$1 ~ /^0x/ { print $1 }'); do
        if ((key >= $1 && key <= $1 + $2)); then echo "$key"; fi
    done
}

[ "$(id -u)" = 0 ] || fail "run as root: the script installs and purges the packages ${pkgs[*]}"
for p in "${pkgs[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
        fail "$p is installed already; remove it first (apt-get purge ${pkgs[*]})"
    fi
done
if getent passwd "$pkg" >/dev/null; then fail "a user $pkg exists already"; fi
# A unit of the same name in /etc or /usr/local (a `cmake --install` to the
# default prefix, say) would be the one systemd runs, not the package's.
shadow=$(ls /etc/systemd/system/orvane-*.service /usr/local/lib/systemd/system/orvane-*.service \
    2>/dev/null || true)
[ -z "$shadow" ] || fail "units that would override the package's: $(echo $shadow); remove them first"

# What is started here is ended here, by pid, also when a check fails.
server_pids=()
tracer_pids=()
bus_created=0
under_systemd=0
installed=0
cleanup() {
    local rc=0
    end_pids TERM "${server_pids[@]}" || rc=1
    end_pids TERM "${tracer_pids[@]}" || rc=1
    if [ "$bus_created" = 1 ]; then
        if [ "$under_systemd" = 1 ]; then
            systemctl stop orvane-loadbalancer.service orvane-management.service \
                orvane-bus.service >/dev/null 2>&1 || rc=1
        elif [ -n "${bus_stop:-}" ]; then
            as_user $bus_stop >/dev/null 2>&1 || true
            rm -rf "${rundir:?}"
        fi
    fi
    if [ "$installed" = 1 ]; then
        echo "cleaning up: purging ${pkgs[*]}" >&2
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${pkgs[@]}" >/dev/null 2>&1 || rc=1
    fi
    rm -rf "${scratch:-}"
    if [ "$rc" != 0 ]; then
        echo "FAIL the clean-up (see above)" >&2
        exit 1
    fi
}
trap cleanup EXIT
scratch=$(mktemp -d)

step "build the packages in $build"
"$top/packaging/build-package.sh" "$build" >"$scratch/build.log" 2>&1 || {
    cat "$scratch/build.log"
    fail "building the packages"
}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
debs=()
for p in "${pkgs[@]}"; do
    debs+=("$build/${p}_${version}_$(dpkg --print-architecture).deb")
    dpkg-deb -f "${debs[-1]}" Package Version Depends
done
deb=${debs[0]}
ok "built ${debs[*]}"

step "install them"
installed=1 # from here on the clean-up purges, also a half-done install
apt_get '^(Unpacking|Setting up)' install -y -q --no-install-recommends "${debs[@]}" ||
    fail "apt-get install ${debs[*]}"
for p in "${pkgs[@]}"; do
    check "dpkg says $p is installed" \
        sh -c "dpkg-query -W -f='\${Status}' $p | grep -qx 'install ok installed'"
done
dpkg-query -L "${pkgs[@]}" | grep -v "^$" | sort -u >"$scratch/files"
missing=0
while read -r f; do [ -e "$f" ] || { echo "missing: $f"; missing=1; }; done <"$scratch/files"
check "every file of the package is on disk ($(wc -l <"$scratch/files") paths)" [ "$missing" = 0 ]
for f in /usr/bin/orvane-busadm /usr/bin/orvane-loadbalancer /usr/bin/orvane-management \
    /usr/bin/orvane-peer "$config" "$unitdir/orvane-bus.service" \
    "$unitdir/orvane-loadbalancer.service" "$unitdir/orvane-management.service"; do
    check "installed: $f" [ -e "$f" ]
done
check "$config is a conffile" sh -c "dpkg-query -W -f='\${Conffiles}' $pkg | grep -q '$config'"
grep -E '^(shmem_file|num_queues|sem_key)=' "$config"
check "$config describes the service's bus, not the sample" sh -c "! grep -qi sample '$config'"
check "no console stub is installed" sh -c "! dpkg-query -L ${pkgs[*]} | grep -q stub"
check "the documentation is installed" [ -s /usr/share/doc/orvane/copyright ]
for u in orvane-loadbalancer.service orvane-management.service; do
    check "$u is enabled at installation ($wantsdir)" \
        [ "$(readlink "$wantsdir/$u")" = "$unitdir/$u" ]
done
# The bridge waits for a [bridge] section that the installed configuration
# has not.
if [ -e "$unitdir/orvane-bridge.service" ]; then
    check "orvane-bridge.service is not enabled at installation" [ ! -e "$wantsdir/orvane-bridge.service" ]
fi
sem_base=$(sed -n 's/^sem_key=//p' "$config")
sem_slots=$(sed -n 's/^num_queues=//p' "$config")
check "no semaphore set of the service's bus exists yet" [ -z "$(bus_sem_keys "$sem_base" "$sem_slots")" ]

user=$(unit_key orvane-bus.service User)
group=$(unit_key orvane-bus.service Group)
pw=$(getent passwd "$user") || fail "the user $user of the units does not exist"
echo "$pw"
uid=$(echo "$pw" | cut -d: -f3)
check "$user is a system user ($uid)" [ "$uid" -lt 1000 ]
check "$user has no login shell" sh -c "echo '$pw' | grep -q ':/usr/sbin/nologin$'"
check "$user's home was not created" [ ! -e "$(echo "$pw" | cut -d: -f6)" ]
check "group $group exists" getent group "$group"
check "$user's group is $group" [ "$(id -gn "$user")" = "$group" ]

step "install it again: the maintainer scripts keep the user and the configuration"
apt_get '^(Unpacking|Setting up)' install -y -q --reinstall "$deb" ||
    fail "apt-get install --reinstall $deb"
check "$user keeps its uid $uid" [ "$(id -u "$user")" = "$uid" ]
check "$config is unchanged" [ "$(dpkg-query -W -f='${Conffiles}' "$pkg" | awk '{print $2}')" = "$(md5sum <"$config" | cut -d' ' -f1)" ]

step "the units"
for u in orvane-bus.service orvane-loadbalancer.service orvane-management.service; do
    printf -- '--- %s\n' "$u"
    cat "$unitdir/$u"
done
if command -v systemd-analyze >/dev/null; then
    out=$(systemd-analyze verify "$unitdir"/orvane-*.service 2>&1) || fail "systemd-analyze verify: $out"
    check "systemd-analyze verify finds nothing to say" [ -z "$out" ]
    for u in "$unitdir"/orvane-*.service; do
        score=$(systemd-analyze security --offline=yes "$u" 2>&1 |
            sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
        check "systemd-analyze security: $(basename "$u") $score (2.0 or below)" \
            awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'
    done
else
    echo "systemd-analyze is not installed: the units are not checked"
fi

bus_file=$(sed -n 's/^shmem_file=//p' "$config")
rundir=/run/$(unit_key orvane-bus.service RuntimeDirectory)
bus_start=$(unit_key orvane-bus.service ExecStart)
bus_stop=$(unit_key orvane-bus.service ExecStop)
lb_start=$(unit_key orvane-loadbalancer.service ExecStart)
mgt_start=$(unit_key orvane-management.service ExecStart)
check "the bus file $bus_file is in the runtime directory $rundir" \
    [ "$(dirname "$bus_file")" = "$rundir" ]
check "$rundir does not exist before the bus is started" [ ! -e "$rundir" ]
for u in orvane-loadbalancer.service orvane-management.service; do
    check "$u runs as $user:$group" \
        [ "$(unit_key $u User):$(unit_key $u Group)" = "$user:$group" ]
    check "$u is bound to the bus and ordered after it" \
        [ "$(unit_key $u BindsTo) $(unit_key $u After)" = "orvane-bus.service orvane-bus.service" ]
    check "$u declares no runtime directory of its own" [ -z "$(unit_key $u RuntimeDirectory)" ]
done

# A command as the units' user, with the environment, umask and privileges
# that systemd gives a unit of this package: no capability, no new
# privileges, a network namespace of its own (PrivateNetwork=yes) and, where
# the kernel lets a user make one, a user namespace that maps only the unit's
# user and group (PrivateUsers=yes). Each step execs the next, so a command
# started in the background keeps the pid that $! gives.
umask_unit=$(unit_key orvane-bus.service UMask)
gid=$(getent group "$group" | cut -d: -f3)
userns=(unshare --user --map-user="$uid" --map-group="$gid" --)
if ! setpriv --reuid="$user" --regid="$group" --init-groups -- "${userns[@]}" true 2>/dev/null; then
    echo "this kernel gives a user no user namespace: PrivateUsers= is not imitated"
    userns=()
fi
as_user_cmd=(unshare --net -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin
    setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs
    --inh-caps=-all --bounding-set=-all -- "${userns[@]}"
    sh -c 'umask "$0"; exec "$@"' "${umask_unit:-0022}")
as_user() { "${as_user_cmd[@]}" "$@"; }
# With strace at hand, the units' commands run traced (TRACE NAME prefixes a
# command with strace writing to $tracedir/trace-NAME.log), and their system
# calls are checked against the units' filter once they have stopped.
tracing=0
tracedir=$scratch/trace # strace runs as the units' user
if command -v strace >/dev/null; then
    tracing=1
    chmod 755 "$scratch"
    install -d -m 0700 -o "$user" -g "$group" "$tracedir"
fi
trace_of() { # trace_of NAME: the words that put a command under strace
    if [ "$tracing" = 1 ]; then echo "strace -f -qq -o $tracedir/trace-$1.log"; fi
}
# The system calls of a filter group, nested groups expanded.
filter_calls() { # filter_calls @GROUP
    local n
    for n in $(systemd-analyze syscall-filter "$1" | awk 'NR > 1 && $1 !~ /^#/ { print $1 }'); do
        case $n in
            @*) filter_calls "$n" ;;
            *) echo "$n" ;;
        esac
    done
}
# Every system call in the traces is one the units' SystemCallFilter= lines
# allow (an allow list, then deny lists, as systemd reads them).
check_traced_calls() {
    local u line allowed denied used bad
    [ "$tracing" = 1 ] || {
        echo "strace is not installed: the system calls are not checked"
        return 0
    }
    for u in orvane-bus.service orvane-loadbalancer.service orvane-management.service; do
        allowed=$scratch/allowed-$u denied=$scratch/denied-$u
        : >"$allowed"
        : >"$denied"
        while read -r line; do
            case $line in
                "~"*) for g in ${line#\~}; do filter_calls "$g" >>"$denied"; done ;;
                *) for g in $line; do filter_calls "$g" >>"$allowed"; done ;;
            esac
        done < <(sed -n 's/^SystemCallFilter=//p' "$unitdir/$u")
        [ -s "$allowed" ] || fail "$u has no SystemCallFilter= allow list"
        sort -u "$allowed" -o "$allowed"
        sort -u "$denied" -o "$denied"
        comm -23 "$allowed" "$denied" >"$allowed.net"
    done
    for t in bus:orvane-bus.service orvane-loadbalancer:orvane-loadbalancer.service \
        orvane-management:orvane-management.service; do
        used=$(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$tracedir/trace-${t%%:*}.log" | sort -u)
        bad=$(comm -23 <(echo "$used") "$scratch/allowed-${t#*:}.net")
        echo "${t%%:*}: $(echo "$used" | wc -l) distinct system calls"
        check "every system call of ${t%%:*} passes the filter of ${t#*:}${bad:+ (not: $bad)}" [ -z "$bad" ]
    done
    # What the rest of the sandbox forbids, as the traces show it: memory both
    # writable and executable (MemoryDenyWriteExecute=), sockets other than
    # AF_UNIX (RestrictAddressFamilies=), new namespaces (RestrictNamespaces=),
    # files opened for writing outside the bus directory (ProtectSystem=strict)
    # and devices beyond the pseudo-devices (PrivateDevices=).
    local all=$tracedir/all.log
    cat "$tracedir"/trace-*.log >"$all"
    bad=$(grep -E '(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC' "$all" | head -n 3 || true)
    check "no memory is mapped writable and executable${bad:+: $bad}" [ -z "$bad" ]
    bad=$(grep -E ' socket\(' "$all" | grep -v 'socket(AF_UNIX' | head -n 3 || true)
    check "no socket but AF_UNIX${bad:+: $bad}" [ -z "$bad" ]
    bad=$(grep -E ' (clone3?|unshare|setns)\(.*CLONE_NEW' "$all" | head -n 3 || true)
    check "no new namespace${bad:+: $bad}" [ -z "$bad" ]
    bad=$(grep -E ' open(at)?\(.*(O_WRONLY|O_RDWR|O_CREAT)' "$all" | grep -vE '"(/run/orvane/|/dev/null")' | head -n 3 || true)
    check "files are written only in /run/orvane${bad:+: $bad}" [ -z "$bad" ]
    bad=$(grep -E ' open(at)?\(.*"/dev/' "$all" | grep -vE '"/dev/(null|zero|u?random|full|tty)"' | head -n 3 || true)
    check "no device but the pseudo-devices is opened${bad:+: $bad}" [ -z "$bad" ]
}
# Both servers answer: the load balancer a registry and a seize, the
# management server a GET_PARAM.
ask_servers() {
    local out
    out=$(runuser -u "$user" -- orvane-peer --timeout 5 --src-id 5 register SIP 201 0 \
        seize SIP 201 SIP -busini "$config" 2>"$scratch/peer.err") ||
        fail "orvane-peer against the load balancer: $out $(cat "$scratch/peer.err")"
    echo "$out"
    check "the load balancer answers the registry" \
        grep -q '^answer REGISTRY_ACK(29) .* from=LoadBalTask' <<<"$out"
    check "the load balancer seizes the registered process" \
        grep -q '^answer SEIZE_RESOURCE_ACK(23) allocatedResId=201 dstId=5' <<<"$out"
    out=$(runuser -u "$user" -- orvane-peer --timeout 5 get-param 6 7 -busini "$config" \
        2>"$scratch/peer.err") ||
        fail "orvane-peer against the management server: $out $(cat "$scratch/peer.err")"
    echo "$out"
    check "the management server answers GET_PARAM" \
        grep -q '^answer GET_PARAM_ACK(2) count=2 .* from=MgtTask' <<<"$out"
    # Another user shares the bus through the group, and only through it.
    local other=(env -i PATH=/usr/bin:/bin setpriv --reuid=nobody --regid=nogroup)
    out=$("${other[@]}" --groups="$group" -- orvane-peer --timeout 5 --src-id 6 \
        seize SIP 202 SIP -busini "$config" 2>&1) || fail "orvane-peer as nobody in $group: $out"
    check "a member of the group $group uses the bus" \
        grep -q '^answer SEIZE_RESOURCE_ACK(23) allocatedResId=201 dstId=6' <<<"$out"
    if out=$("${other[@]}" --clear-groups -- orvane-peer --timeout 1 seize SIP 202 SIP \
        -busini "$config" 2>&1); then
        fail "a user outside $group used the bus: $out"
    fi
    echo "$out" | tail -n 2
    # Refused for its rights, not for anything else.
    check "a user outside the group $group cannot use the bus (permission denied)" \
        grep -q 'open error: Permission denied' <<<"$out"
}
# The examples, built against the installed library (CMake and pkg-config),
# exchange their messages with the service's load balancer as a member of the
# bus's group would.
try_examples() {
    local out
    step "programs built against the installed library: examples/"
    if ! command -v g++ >/dev/null || ! command -v cmake >/dev/null; then
        echo "g++ or cmake missing: not tried"
        return 0
    fi
    cmake -S "$top/examples" -B "$scratch/examples" >"$scratch/examples.log" 2>&1 &&
        cmake --build "$scratch/examples" >>"$scratch/examples.log" 2>&1 || {
        cat "$scratch/examples.log"
        fail "building examples/ against the installed package"
    }
    # shellcheck disable=SC2046
    gcc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$scratch/examples/register-pc" \
        "$top/examples/register.c" $(pkg-config --cflags --libs orvane) ||
        fail "building examples/register.c with pkg-config orvane"
    chmod 755 "$scratch" "$scratch/examples" "$scratch"/examples/orvane-example-* "$scratch/examples/register-pc"
    out=$(as_user "$scratch/examples/orvane-example-c" ConnectionTask1 401 -busini "$config" 2>&1) ||
        fail "orvane-example-c: $out"
    check "the C example (CMake) registers" grep -qx 'REGISTRY_ACK for SIP process 401' <<<"$out"
    out=$(as_user "$scratch/examples/register-pc" ConnectionTask2 402 -busini "$config" 2>&1) ||
        fail "register-pc: $out"
    check "the C example (pkg-config) registers" grep -qx 'REGISTRY_ACK for SIP process 402' <<<"$out"
    out=$(as_user "$scratch/examples/orvane-example-cpp" ConnectionTask3 403 -busini "$config" 2>&1) ||
        fail "orvane-example-cpp: $out"
    check "the C++ example registers and seizes itself" \
        grep -qx 'SEIZE_RESOURCE_ACK allocatedResId=403' <<<"$out"
}
show_bus() {
    local out
    out=$(as_user /usr/bin/orvane-busadm status -busini "$config" 2>&1) || true
    grep -E 'LoadBalTask|MgtTask |MgtTask\)|sem1_key|shmem_file' <<<"$out" || true
}
both_held() { # LoadBalTask and MgtTask are held by live processes
    local out
    out=$(as_user /usr/bin/orvane-busadm status -busini "$config" 2>/dev/null) || return 1
    grep -qE "\(LoadBalTask *\) held=yes owner=[0-9]+\(alive\)" <<<"$out" &&
        grep -qE "\(MgtTask *\) held=yes owner=[0-9]+\(alive\)" <<<"$out"
}
wait_for() { # wait_for SECONDS COMMAND...
    local n=$(($1 * 10))
    shift
    while ! "$@"; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}

if [ "$(ps -p 1 -o comm=)" = systemd ]; then
    step "start the servers with systemctl (the bus unit comes first)"
    systemctl daemon-reload
    under_systemd=1
    bus_created=1
    systemctl start orvane-loadbalancer.service orvane-management.service
    for u in orvane-bus.service orvane-loadbalancer.service orvane-management.service; do
        check "$u is active" systemctl is-active --quiet "$u"
    done
    stat -c '%A %U:%G %n' "$rundir" "$bus_file"
    check "both servers hold their queues" wait_for 10 both_held
    show_bus
    ask_servers
    try_examples
    step "stop the bus unit: the servers stop first, then the bus is deleted"
    systemctl stop orvane-bus.service
    for u in orvane-loadbalancer.service orvane-management.service orvane-bus.service; do
        check "$u is inactive" sh -c "! systemctl is-active --quiet $u"
    done
    journalctl -q --no-pager -o cat -u orvane-bus.service -n 20 || true
    bus_created=0
else
    step "no systemd here (PID 1 is $(ps -p 1 -o comm=)): the units' commands by hand as $user"
    mode=$(unit_key orvane-bus.service RuntimeDirectoryMode)
    install -d -m "${mode:-0755}" -o "$user" -g "$group" "$rundir"
    echo "+ $bus_start"
    bus_created=1
    as_user $(trace_of bus) $bus_start
    stat -c '%A %U:%G %n' "$rundir" "$bus_file"
    check "the bus file is the group's only: rw-rw---- $user:$group" \
        [ "$(stat -c '%A %U:%G' "$bus_file")" = "-rw-rw---- $user:$group" ]
    ipcs -s | awk -v u="$user" 'NR <= 3 || $3 == u'
    check "the bus's semaphore sets exist, owned by $user" \
        [ "$(ipcs -s | awk -v u="$user" '$3 == u' | wc -l)" -gt 0 ]

    tracer_pids=()
    for cmd in "$lb_start" "$mgt_start"; do
        echo "+ $cmd &"
        name=$(basename "${cmd%% *}")
        # shellcheck disable=SC2086
        "${as_user_cmd[@]}" $(trace_of "$name") $cmd >"$scratch/$name.log" 2>&1 </dev/null &
        if [ "$tracing" = 1 ]; then
            # strace lets its program run on when it is ended itself: the
            # server is ended by its own pid, and strace ends with it.
            tracer_pids+=($!)
            wait_for 5 pgrep -P "$!" >/dev/null || fail "strace did not start $name"
            server_pids+=("$(pgrep -P "$!")")
        else
            server_pids+=($!)
        fi
    done
    check "both servers hold their queues" wait_for 10 both_held
    ps -o pid=,user=,group=,args= -p "${server_pids[0]},${server_pids[1]}"
    check "both servers run as $user:$group" \
        [ "$(ps -o user=,group= -p "${server_pids[0]},${server_pids[1]}" | sort -u | tr -s ' ')" = "$user $group" ]
    for pid in "${server_pids[@]}"; do
        check "server $pid has a network namespace of its own" \
            [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ]
        if [ ${#userns[@]} -gt 0 ]; then
            check "server $pid has a user namespace of its own, mapping only $user" \
                [ "$(awk '{ print $1 "-" $2 "-" $3 }' "/proc/$pid/uid_map")" = "$uid-$uid-1" ]
        fi
    done
    show_bus
    ask_servers
    for f in "$scratch"/orvane-*.log; do
        printf -- '--- first lines of %s (the unit would send them to the journal)\n' "$(basename "$f")"
        head -n 4 "$f"
    done

    try_examples

    step "stop: the servers first (SIGTERM, as systemd stops them), then the bus unit's ExecStop"
    stopped=1
    end_pids TERM "${server_pids[@]}" || stopped=0
    server_pids=()
    [ "$stopped" = 1 ] || fail "the servers did not end within 5 s of SIGTERM"
    end_pids TERM "${tracer_pids[@]}" || fail "strace did not end with its server"
    echo "+ $bus_stop"
    as_user $(trace_of bus-stop) $bus_stop
    bus_created=0
    rm -rf "$rundir" # systemd removes the runtime directory when the unit stops
    if [ "$tracing" = 1 ]; then cat "$tracedir/trace-bus-stop.log" >>"$tracedir/trace-bus.log"; fi
    step "the units' system-call filter allows what the programs did"
    check_traced_calls
fi

check "the bus file is gone" [ ! -e "$bus_file" ]
check "the bus's semaphore sets are gone" [ -z "$(bus_sem_keys "$sem_base" "$sem_slots")" ]
check "no process of $user is left" sh -c "! pgrep -u '$user' >/dev/null"

step "purge the packages"
apt_get '^(Removing|Purging)' purge -y -q "${pkgs[@]}" || fail "apt-get purge ${pkgs[*]}"
installed=0
for p in "${pkgs[@]}"; do
    check "dpkg no longer knows $p" sh -c "! dpkg-query -W -f='\${Status}' $p 2>/dev/null | grep -q installed"
done
left=0
while read -r f; do
    # Directories that other packages share stay; the package's own go.
    if [ -e "$f" ] && ! { [ -d "$f" ] && [ -n "$(ls -A "$f")" ]; }; then
        echo "left: $f"
        left=1
    fi
done <"$scratch/files"
check "none of the package's files is left" [ "$left" = 0 ]
for d in /etc/orvane /usr/include/orvane /usr/share/doc/orvane "$rundir"; do
    check "$d is gone" [ ! -e "$d" ]
done
links=$(find /etc/systemd/system -name 'orvane-*' 2>/dev/null)
check "no link to a unit of the package is left in /etc/systemd/system${links:+ ($links)}" [ -z "$links" ]
check "user $user is gone" sh -c "! getent passwd '$user' >/dev/null"
check "group $group is gone" sh -c "! getent group '$group' >/dev/null"
check "no semaphore set of the service's bus is left" [ -z "$(bus_sem_keys "$sem_base" "$sem_slots")" ]
printf '\nall checks passed\n'
