#!/usr/bin/env bash
# Runs the Debian packages under a real systemd, as an operator would: builds
# them twice (this tree, and the same tree as the next version), boots a
# throw-away box with systemd as PID 1 (systemd-box: its own PID, mount, IPC
# and network namespaces, loopback only), and there checks, in order:
#   install (no "disabled or static unit" message), readiness, the log
#   priority of /etc/default/orvane, a registry and a seize through
#   orvane-peer as a member of the group orvane (and a refusal for another
#   user), the watchdog on a frozen server, a second load balancer that ends
#   "failed" without a loop, a configuration error that ends "failed" and
#   shows in `journalctl -p err`, the bridge with a [bridge] section and a
#   nats-server of the box (and a NATS outage that it logs), a reinstall and an
#   upgrade to the next version with a listener and queued messages across
#   them (the bus and its messages stay, the servers and the bridge run the
#   new files), a seize flood at the packaged log priority (no journald
#   suppression, an error line during the flood arrives), a leftover bus
#   taken over or named, systemd-analyze security and verify, and the purge
#   with a user left in the group.
#
# Needs root and a systemd-box (ORVANE_SYSTEMD_BOX, on PATH, or
# ../shared/tools/systemd-box beside the checkout). Exit status 0: every check
# passed; 1: a check failed (each is named); 77: the box cannot run here (the
# reason is printed), which ./test.sh reports as skipped.
#
# Usage: packaging/systemd-check.sh [OUT_DIR]   (default: build-systemd-check)
# shellcheck disable=SC2016,SC2317
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
self=$top/packaging/systemd-check.sh

if [ "${1:-}" != --in-box ]; then
    out=${1:-$top/build-systemd-check}
    skip() {
        echo "systemd-check: skipped: $*"
        exit 77
    }
    [ "$(id -u)" = 0 ] || skip "needs root (the box is booted with unshare and pivot_root)"
    box=${ORVANE_SYSTEMD_BOX:-}
    if [ -z "$box" ]; then
        for b in "$(command -v systemd-box || true)" "$top/../shared/tools/systemd-box" \
            "$top/../../shared/tools/systemd-box"; do
            if [ -n "$b" ] && [ -x "$b" ]; then
                box=$b
                break
            fi
        done
    fi
    if [ -z "$box" ] || [ ! -x "$box" ]; then skip "no systemd-box (set ORVANE_SYSTEMD_BOX)"; fi
    mkdir -p "$out"
    out=$(cd "$out" && pwd)
    version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
    # The next version: the last number of this one plus one.
    next=$(echo "$version" | awk -F. '{ printf "%s.%s.%d", $1, $2, $3 + 1 }')
    echo "== build the packages: $version and, from the same tree, $next"
    "$top/packaging/build-package.sh" "$out/v1" >"$out/build-v1.log" 2>&1 &
    b1=$!
    ORVANE_PACKAGE_VERSION=$next "$top/packaging/build-package.sh" "$out/v2" >"$out/build-v2.log" 2>&1 &
    b2=$!
    rc=0
    wait "$b1" || { tail -n 30 "$out/build-v1.log"; rc=1; }
    wait "$b2" || { tail -n 30 "$out/build-v2.log"; rc=1; }
    [ "$rc" = 0 ] || { echo "FAIL building the packages"; exit 1; }
    # What the packages need from Debian, put into the box's root beforehand
    # (the box has no network), and what the check itself runs there.
    deps=$(for d in "$out"/v1/*.deb; do dpkg-deb -f "$d" Depends; done | tr ',' '\n' |
        sed -E 's/\|.*//; s/\(.*\)//; s/[[:space:]]//g' | grep -vE '^(orvane|liborvane.*|)$' | sort -u | tr '\n' ' ')
    deps="$deps nats-server"
    echo "== boot a box (packages from Debian: $deps)"
    # The box's own boot may fail on a host that cannot give it namespaces or
    # a cgroup: that is a skip, told apart from a failed check by a mark the
    # check writes once it runs.
    # systemd-box asks the box's systemd whether it has booted as soon as
    # systemd runs; asked before it has made its private socket, systemctl
    # fails at once and the box is reported as never booted. The nsenter it
    # finds first on PATH waits for that socket before such a question.
    shim=$out/shim
    mkdir -p "$shim"
    cat >"$shim/nsenter" <<EOF
#!/bin/sh
real=$(command -v nsenter)
case " \$* " in
    *" is-system-running --wait "*)
        [ "\$1" = -t ] && for i in \$(seq 1 300); do
            "\$real" -t "\$2" -m -r test -S /run/systemd/private 2>/dev/null && break
            sleep 0.1
        done ;;
esac
exec "\$real" "\$@"
EOF
    chmod 755 "$shim/nsenter"
    # A boot that fails all the same is tried again, a few times.
    for attempt in 1 2 3 4 5; do
        rm -f "$out/started"
        set +e
        PATH=$shim:$PATH "$box" run -p "$deps" --bind "$out:/check" --bind-ro "$self:/systemd-check.sh" -- \
            /bin/bash /systemd-check.sh --in-box "$version" "$next"
        rc=$?
        set -e
        [ -e "$out/started" ] && exit "$rc"
        echo "systemd-check: the box did not boot (attempt $attempt, exit status $rc)"
    done
    skip "the box did not boot here (systemd-box exit status $rc, 5 attempts)"
fi

# ---------------------------------------------------------------------------
# In the box: systemd is PID 1, the packages are in /check/v1 and /check/v2.
version=$2 next=$3
arch=$(dpkg --print-architecture)
touch /check/started
config=/etc/orvane/bus.ini
defaults=/etc/default/orvane
tmp=$(mktemp -d)
chmod 755 "$tmp"
export DEBIAN_FRONTEND=noninteractive
failed=0
trap 'echo "FAIL unexpected failure at line $LINENO: $BASH_COMMAND"' ERR
step() { printf '\n== %s\n' "$*"; }
ok() { printf 'ok   %s\n' "$*"; }
bad() {
    printf 'FAIL %s\n' "$*"
    failed=$((failed + 1))
}
check() { # check DESCRIPTION COMMAND...: a failure is counted, the check goes on
    local what=$1
    shift
    if "$@"; then ok "$what"; else bad "$what"; fi
}
must() { # must DESCRIPTION COMMAND...: nothing after it makes sense without it
    local what=$1
    shift
    if "$@"; then ok "$what"; else
        bad "$what"
        finish
    fi
}
pids=()
finish() {
    local p
    for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    if [ "$failed" = 0 ]; then
        printf '\nsystemd-check: all checks passed\n'
        exit 0
    fi
    printf '\nsystemd-check: %d check(s) failed\n' "$failed"
    exit 1
}
wait_for() { # wait_for SECONDS COMMAND...
    local n=$(($1 * 10))
    shift
    until "$@"; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}
as() { # as USER COMMAND...: with USER's groups, no new privileges
    local u=$1
    shift
    setpriv --reuid="$u" --regid="$(id -gn "$u")" --init-groups -- "$@"
}
# A background command as USER: setpriv execs it, so $! is its pid.
spawn_as() { # spawn_as USER COMMAND...; the pid in $spawned
    local u=$1
    shift
    setpriv --reuid="$u" --regid="$(id -gn "$u")" --init-groups -- "$@" &
    spawned=$!
    pids+=("$spawned")
}
prop() { systemctl show -p "$2" --value "$1"; }
# The exporter's answer to one scrape, headers and all.
scrape() { bash -c 'exec 3<>/dev/tcp/127.0.0.1/9717 && printf "GET /metrics HTTP/1.0\r\n\r\n" >&3 && cat <&3' 2>/dev/null; }
bus_down_scraped() { grep -qE '^orvane_bus_up\{.*\} 0'$'\r''?$' <<<"$(scrape)"; }
active() { [ "$(systemctl is-active "$1")" = active ]; }
failed_unit() { [ "$(systemctl is-active "$1")" = failed ]; }
held() { # held QUEUE: a live process holds QUEUE of the service's bus
    as orvane orvane-busadm status -busini "$config" 2>/dev/null |
        grep -E "\($1 *\) held=yes owner=[0-9]+\(alive\)" >/dev/null
}
both_held() { held LoadBalTask && held MgtTask; }
waiting_in() { # waiting_in QUEUE PID N: QUEUE held by PID, N messages waiting
    as orvane orvane-busadm status -busini "$config" 2>/dev/null |
        grep -E "\($1 *\) held=yes owner=$2\(alive\) waiting=$3 " >/dev/null
}
journal_has() { # journal_has SINCE PATTERN [journalctl options]: a line since SINCE
    local c=$1 p=$2 n=50
    shift 2
    # journald may not have written it yet.
    until journalctl -q --no-pager --since="$c" -o cat "$@" | grep -- "$p" >/dev/null; do
        n=$((n - 1))
        [ "$n" -gt 0 ] || return 1
        sleep 0.1
    done
}
journal_since() { # journal_since SINCE [journalctl options]: entries since SINCE
    local c=$1
    shift
    journalctl -q --no-pager --since="$c" "$@"
}
# Now, as journalctl's --since takes it. (A cursor would do as well, but
# journalctl's --after-cursor left out entries of the servers' streams.)
cursor() { date '+%Y-%m-%d %H:%M:%S.%6N'; }
# The entries of UNIT since SINCE, once journald has written them all (the
# count has stopped growing).
settled_count() { # settled_count SINCE UNIT
    local a b=-1
    a=$(journalctl -q --no-pager --since="$1" -u "$2" -o cat | wc -l)
    while [ "$a" != "$b" ]; do
        sleep 1
        b=$a
        a=$(journalctl -q --no-pager --since="$1" -u "$2" -o cat | wc -l)
    done
    echo "$a"
}
debs() { # debs DIR: the three packages of DIR
    local v=$2
    echo "$1/orvane_${v}_$arch.deb $1/liborvane0_${v}_$arch.deb $1/liborvane-dev_${v}_$arch.deb"
}
bus_sets() { # the semaphore sets of the service's bus that exist
    local base slots k
    base=$(sed -n 's/^sem_key=//p' "$config" 2>/dev/null || echo 0x4F525300)
    slots=$(sed -n 's/^num_queues=//p' "$config" 2>/dev/null || echo 20)
    for k in $(ipcs -s | awk '$1 ~ /^0x/ { print $1 }'); do
        if ((k >= base && k <= base + slots)); then echo "$k"; fi
    done
}

step "install $version with apt-get"
# shellcheck disable=SC2046
apt-get install -y -q --no-install-recommends $(debs /check/v1 "$version") >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; must "apt-get install" false; }
grep -E '^(Setting up|orvane)' "$tmp/install.log" || true
check "the install says nothing of a disabled or static unit" \
    sh -c "! grep -q 'disabled or a static unit' '$tmp/install.log'"
for u in orvane-bus orvane-loadbalancer orvane-management orvane-metrics; do
    must "$u.service is active after the install" active $u
done
check "orvane-bridge.service is neither enabled nor started" \
    sh -c '[ "$(systemctl is-enabled orvane-bridge)" = disabled ] && ! systemctl -q is-active orvane-bridge'
must "both servers hold their queues" wait_for 10 both_held
check "the load balancer's status: serving on LoadBalTask" \
    [ "$(prop orvane-loadbalancer StatusText)" = "serving on LoadBalTask" ]
check "$defaults is a conffile of orvane" sh -c "dpkg-query -W -f='\${Conffiles}' orvane | grep -q ' $defaults '"
check "$defaults sets ORVANE_LOG_PRIORITY=info" grep -qx 'ORVANE_LOG_PRIORITY=info' "$defaults"
for u in orvane-loadbalancer orvane-management; do
    check "$u.service reads $defaults" sh -c "systemctl show -p EnvironmentFiles $u | grep -q '$defaults'"
    pid=$(prop $u MainPID)
    check "$u runs with ORVANE_LOG_PRIORITY=info" \
        sh -c "tr '\\0' '\\n' </proc/$pid/environ | grep -qx ORVANE_LOG_PRIORITY=info"
done
check "the examples are shipped in /usr/share/doc/liborvane-dev/examples" \
    test -s /usr/share/doc/liborvane-dev/examples/register.c -a -s /usr/share/doc/liborvane-dev/examples/seize.cpp

step "a registry and a seize as a member of the group orvane; another user is refused"
useradd --create-home --groups orvane alice
useradd --create-home mallory
c=$(cursor)
out=$(as alice orvane-peer --timeout 5 --src-id 5 register SIP 201 0 seize SIP 201 SIP -busini "$config" 2>&1) || true
echo "$out" | grep '^answer' || echo "$out"
check "alice (group orvane): REGISTRY_ACK" grep -q '^answer REGISTRY_ACK(29) .* from=LoadBalTask' <<<"$out"
check "alice (group orvane): SEIZE_RESOURCE_ACK of process 201" \
    grep -q '^answer SEIZE_RESOURCE_ACK(23) allocatedResId=201 dstId=5' <<<"$out"
out=$(as mallory orvane-peer --timeout 1 seize SIP 201 SIP -busini "$config" 2>&1) && rc=0 || rc=$?
echo "$out" | tail -n 1
check "mallory (not in the group) is refused: exit status $rc" [ "$rc" != 0 ]
check "for the bus's permissions" grep -q 'Permission denied' <<<"$out"
check "at info the load balancer wrote no debug or trace line for them" \
    [ -z "$(journal_since "$c" -u orvane-loadbalancer -p 7..7 -o cat)" ]

step "the watchdog restarts a frozen server"
pid=$(prop orvane-management MainPID)
n0=$(prop orvane-management NRestarts)
c0=$(cursor)
kill -STOP "$pid"
check "orvane-management runs again under a new pid within 30 s" wait_for 30 \
    sh -c "[ \"\$(systemctl show -p MainPID --value orvane-management)\" != $pid ] && systemctl -q is-active orvane-management"
check "it was the watchdog" journal_has "$c0" 'orvane-management.service: Watchdog timeout'
check "one restart" [ "$(prop orvane-management NRestarts)" = $((n0 + 1)) ]
wait_for 10 held MgtTask || true

step "a second load balancer (the queue held by one started by hand) ends failed, once"
systemctl stop orvane-loadbalancer
spawn_as orvane orvane-loadbalancer -busini "$config" >"$tmp/lb-by-hand.log" 2>&1
byhand=$spawned
must "the load balancer started by hand holds LoadBalTask" wait_for 10 held LoadBalTask
c=$(cursor)
systemctl start --no-block orvane-loadbalancer
check "orvane-loadbalancer.service is failed within 60 s (exit status 1 of the servers: branch ops1)" \
    wait_for 60 failed_unit orvane-loadbalancer
check "it was not restarted (NRestarts=$(prop orvane-loadbalancer NRestarts))" \
    [ "$(prop orvane-loadbalancer NRestarts)" = 0 ]
journal_since "$c" -u orvane-loadbalancer -p err -o cat | tail -n 3
check "the reason is in the journal at priority err, naming the holder $byhand" \
    journal_has "$c" "LoadBalTask.*$byhand" -u orvane-loadbalancer -p err
systemctl stop orvane-loadbalancer
kill -TERM "$byhand"
wait "$byhand" || true
systemctl reset-failed orvane-loadbalancer
systemctl start orvane-loadbalancer
must "orvane-loadbalancer.service runs again" active orvane-loadbalancer

step "a configuration error ends failed, once, and shows in the journal"
# The unit, its command with the missing configuration, and the priority its
# reason is logged at (the server's start-up errors at err: branch ops1;
# orvane-busadm's standard error at the journal's default).
for t in "orvane-management|/usr/bin/orvane-management|err" \
    "orvane-metrics|/usr/bin/orvane-busadm metrics --listen 127.0.0.1:9717|info"; do
    IFS='|' read -r u cmd pri <<<"$t"
    mkdir -p "/run/systemd/system/$u.service.d"
    printf '[Service]\nExecStart=\nExecStart=%s -busini /etc/orvane/missing.ini\n' "$cmd" \
        >"/run/systemd/system/$u.service.d/missing.conf"
    systemctl daemon-reload
    c=$(cursor)
    systemctl restart --no-block "$u"
    check "$u.service is failed within 60 s" wait_for 60 failed_unit "$u"
    check "exit status 1, not restarted" [ "$(prop "$u" ExecMainStatus) $(prop "$u" NRestarts)" = "1 0" ]
    journal_since "$c" -u "$u" -p "$pri" -o cat | tail -n 3
    check "journalctl -p $pri names the configuration file" journal_has "$c" missing.ini -u "$u" -p "$pri"
    systemctl stop "$u"
    rm -r "/run/systemd/system/$u.service.d"
    systemctl daemon-reload
    systemctl reset-failed "$u"
    systemctl start "$u"
    must "$u.service runs again" active "$u"
done

step "the bridge: a [bridge] section and a nats-server of the box"
# Debian's nats-server package runs one of its own on 4222; this one, with
# JetStream, is the check's.
nats_dir=$tmp/nats
mkdir -p "$nats_dir"
start_nats() {
    nats-server -a 127.0.0.1 -p 14222 -js -sd "$nats_dir" >>"$tmp/nats.log" 2>&1 &
    nats_pid=$!
    pids+=("$nats_pid")
    wait_for 10 bash -c 'exec 3<>/dev/tcp/127.0.0.1/14222' 2>/dev/null
}
must "a nats-server of its own listens on 127.0.0.1:14222" start_nats
cp "$config" "$tmp/bus.ini.orig"
printf '\n[bridge]\nnode = a\nnodes = a b\nnats_url = nats://127.0.0.1:14222\nqueues = ConnectionTask3@b\n' >>"$config"
systemctl enable --now orvane-bridge >/dev/null 2>&1 || true
check "orvane-bridge.service is enabled and active" \
    sh -c 'systemctl -q is-enabled orvane-bridge && systemctl -q is-active orvane-bridge'
check "the bridge holds its stand-in of ConnectionTask3" wait_for 10 held ConnectionTask3

step "a NATS outage of 5 s is logged by the bridge"
c=$(cursor)
kill -TERM "$nats_pid"
wait "$nats_pid" || true
sleep 5
must "nats-server is back" start_nats
sleep 3
journal_since "$c" -u orvane-bridge -o cat | tail -n 5
check "the bridge logged the disconnection (branch bridge)" journal_has "$c" '[Dd]isconnect' -u orvane-bridge
check "the bridge logged the reconnection (branch bridge)" journal_has "$c" '[Rr]econnect' -u orvane-bridge
check "orvane-bridge.service stayed active" active orvane-bridge

step "a listener and queued messages across a reinstall and an upgrade to $next"
spawn_as alice orvane-busadm recv ConnectionTask4 --count 6 -busini "$config" >"$tmp/listener.out" 2>"$tmp/listener.err"
listener=$spawned
must "the listener holds ConnectionTask4" wait_for 10 held ConnectionTask4
send() { as alice orvane-busadm send ConnectionTask4 --hex "$1" -busini "$config" >/dev/null 2>&1; }
send 01 && send 02 && send 03
check "the listener has the first three messages" wait_for 10 sh -c "[ \$(grep -c '^type=' '$tmp/listener.out') = 3 ]"
kill -STOP "$listener"
send 04 && send 05 && send 06
check "three messages wait in ConnectionTask4, held by the stopped listener" waiting_in ConnectionTask4 "$listener" 3
bus_id=$(prop orvane-bus InvocationID)
lb_id=$(prop orvane-loadbalancer InvocationID)
mgt_id=$(prop orvane-management InvocationID)
br_id=$(prop orvane-bridge InvocationID)
mx_id=$(prop orvane-metrics InvocationID)
apt-get install -y -q --reinstall /check/v1/orvane_"${version}_$arch".deb >"$tmp/reinstall.log" 2>&1 ||
    { cat "$tmp/reinstall.log"; bad "apt-get install --reinstall orvane $version"; }
check "the reinstall left the bus unit alone (InvocationID)" [ "$(prop orvane-bus InvocationID)" = "$bus_id" ]
check "the reinstall restarted the load balancer" [ "$(prop orvane-loadbalancer InvocationID)" != "$lb_id" ]
# shellcheck disable=SC2046
apt-get install -y -q $(debs /check/v2 "$next") >"$tmp/upgrade.log" 2>&1 ||
    { cat "$tmp/upgrade.log"; bad "apt-get install of $next"; }
grep -E '^(Preparing|Unpacking|Setting up)' "$tmp/upgrade.log" || true
check "orvane $next is installed" [ "$(dpkg-query -W -f='${Version}' orvane)" = "$next" ]
check "the upgrade left the bus unit alone (InvocationID)" [ "$(prop orvane-bus InvocationID)" = "$bus_id" ]
check "the upgrade says nothing of a disabled or static unit" \
    sh -c "! grep -q 'disabled or a static unit' '$tmp/upgrade.log' '$tmp/reinstall.log'"
for u in orvane-loadbalancer:$lb_id orvane-management:$mgt_id orvane-bridge:$br_id orvane-metrics:$mx_id; do
    n=${u%%:*}
    check "$n.service is active again, restarted" \
        sh -c "systemctl -q is-active $n && [ \"\$(systemctl show -p InvocationID --value $n)\" != ${u#*:} ]"
    pid=$(prop "$n" MainPID)
    check "$n runs the new files (no deleted executable or library mapped)" \
        sh -c "[ $pid != 0 ] && ! grep -q '(deleted)' /proc/$pid/maps"
done
check "both servers hold their queues again" wait_for 10 both_held
kill -CONT "$listener"
rc=0
wait_for 10 sh -c "! kill -0 $listener 2>/dev/null" || rc=1
wait "$listener" || rc=$?
pids=("${pids[@]/$listener/}")
got=$(sed -n 's/^  0000  //p' "$tmp/listener.out" | tr '\n' ' ')
check "the listener ended with status 0 ($rc)" [ "$rc" = 0 ]
check "it got all six messages, in order ($got)" [ "$got" = "01 02 03 04 05 06 " ]
check "the listener met no error" sh -c "! grep -q 'ApSemLock\|errno' '$tmp/listener.err'"

step "a seize flood at the packaged log priority (info)"
c=$(cursor)
as alice orvane-peer --timeout 5 --src-id 7 register SIP 202 0 -busini "$config" >/dev/null 2>&1 || true
seq 20000 | sed 's/.*/seize SIP 202 SIP/' >"$tmp/flood.script"
spawn_as alice orvane-peer --timeout 5 --src-id 7 --script "$tmp/flood.script" -busini "$config" >"$tmp/flood.out" 2>&1
flood=$spawned
wait_for 10 sh -c "[ \$(grep -c SEIZE_RESOURCE_ACK '$tmp/flood.out') -gt 2000 ]" || true
# During the flood: a seize of a kind nobody offers, which the load balancer
# refuses with an error line.
as alice orvane-peer --timeout 5 --src-id 8 --queue ConnectionTask2 seize SIP 203 MGCP -busini "$config" \
    >"$tmp/refused.out" 2>&1 || true
wait "$flood" || true
pids=("${pids[@]/$flood/}")
acks=$(grep -c '^answer SEIZE_RESOURCE_ACK' "$tmp/flood.out" || true)
check "20000 seizes answered ($acks)" [ "$acks" = 20000 ]
check "the error line of the refused seize arrived (journalctl -p err)" \
    journal_has "$c" 'msg processor failed' -u orvane-loadbalancer -p err
stored=$(settled_count "$c" orvane-loadbalancer)
check "the load balancer logged $stored line(s) for them, the error line among them" [ "$stored" -le 5 ]
supp=$(journal_since "$c" -o cat | grep -i 'suppressed' || true)
check "journald suppressed nothing${supp:+: $supp}" [ -z "$supp" ]

step "the same flood at ORVANE_LOG_PRIORITY=trace, as the administrator sets it"
# What the check above would see without the packaged default.
sed -i 's/^ORVANE_LOG_PRIORITY=.*/ORVANE_LOG_PRIORITY=trace/' "$defaults"
systemctl restart orvane-loadbalancer
wait_for 10 held LoadBalTask || true
c=$(cursor)
as alice orvane-peer --timeout 5 --src-id 7 register SIP 202 0 -busini "$config" >/dev/null 2>&1 || true
as alice orvane-peer --timeout 5 --src-id 7 --script "$tmp/flood.script" -busini "$config" >"$tmp/flood.out" 2>&1 || true
# At trace the load balancer writes 13 lines a seize.
stored=$(settled_count "$c" orvane-loadbalancer)
check "journald kept $stored of the load balancer's 260000 lines or more: it dropped lines" \
    [ "$stored" -lt 260000 ]
# Each record is an entry of its own, with the time it was logged: the last
# 3000 entries of the flood have (nearly) as many times, where the stream's
# batches gave dozens of lines one time.
times=$(journalctl -q --no-pager --since="$c" -u orvane-loadbalancer -n 3000 -o export \
    --output-fields=_SOURCE_REALTIME_TIMESTAMP | sed -n 's/^_SOURCE_REALTIME_TIMESTAMP=//p' | sort -u | wc -l)
check "the load balancer's entries carry their own times ($times distinct of the last 3000)" \
    [ "$times" -ge 2700 ]
sed -i 's/^ORVANE_LOG_PRIORITY=.*/ORVANE_LOG_PRIORITY=info/' "$defaults"
systemctl restart orvane-loadbalancer

step "a leftover bus: taken over when sound and of the configuration, named otherwise"
cp "$tmp/bus.ini.orig" "$config"
systemctl disable --now orvane-bridge >/dev/null 2>&1
systemctl stop orvane-bus
check "the stop deleted the bus: no set is left" [ -z "$(bus_sets)" ]
check "and no bus file" [ ! -e /run/orvane/bus.shm ]
check "orvane-metrics answers orvane_bus_up 0 without the bus" wait_for 10 bus_down_scraped
check "and orvane-metrics.service is still active" active orvane-metrics
as orvane orvane-busadm create -busini "$config" >/dev/null 2>&1
c=$(cursor)
systemctl start orvane-loadbalancer orvane-management
check "the servers run on a bus made by hand by orvane" \
    sh -c 'systemctl -q is-active orvane-bus orvane-loadbalancer orvane-management'
check "the bus unit took it over" journal_has "$c" 'taken over as it is' -u orvane-bus
systemctl stop orvane-bus
orvane-busadm create -busini "$config" >/dev/null 2>&1 # by root
c=$(cursor)
systemctl start orvane-bus 2>/dev/null || true
check "a bus made by root fails the bus unit" failed_unit orvane-bus
msg=$(journal_since "$c" -u orvane-bus -o cat | grep 'cannot be taken over' || true)
echo "$msg"
check "the journal says what is in the way and how to remove it" \
    grep -q "remove it (as root or as its owner) with: orvane-busadm delete -busini $config" <<<"$msg"
check "the failed start left the bus whole: its file" [ -e /run/orvane/bus.shm ]
check "and its sets" [ -n "$(bus_sets)" ]
orvane-busadm delete -busini "$config" >/dev/null 2>&1
systemctl reset-failed orvane-bus
systemctl start orvane-loadbalancer orvane-management
check "after the delete the units start" sh -c 'systemctl -q is-active orvane-bus orvane-loadbalancer orvane-management'

step "systemd-analyze verify and security"
out=$(systemd-analyze verify /lib/systemd/system/orvane-*.service 2>&1) || true
check "systemd-analyze verify says nothing${out:+: $out}" [ -z "$out" ]
for u in orvane-bus orvane-loadbalancer orvane-management orvane-bridge orvane-metrics; do
    score=$(systemd-analyze security "$u.service" 2>&1 |
        sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')
    check "systemd-analyze security $u.service: ${score:-?} (2.0 or below)" \
        awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'
done

step "purge, with alice still in the group orvane"
apt-get purge -y -q orvane liborvane0 liborvane-dev >"$tmp/purge.log" 2>&1 ||
    { cat "$tmp/purge.log"; bad "apt-get purge"; }
grep -E 'orvane:|userdel|deluser|delgroup' "$tmp/purge.log" || true
check "the purge says once that the group is kept, and why" \
    [ "$(grep -c 'the group orvane is kept, since other users are in it (alice)' "$tmp/purge.log")" = 1 ]
noise=$(grep -v '^orvane: ' "$tmp/purge.log" | grep -E 'userdel|deluser|delgroup|not removed|not empty' || true)
check "no noise of userdel, deluser or delgroup${noise:+: $noise}" [ -z "$noise" ]
check "the user orvane is gone" sh -c '! getent passwd orvane >/dev/null'
check "the group orvane stays, with alice" sh -c 'getent group orvane | grep -q alice'
for f in /etc/orvane /etc/default/orvane /run/orvane /usr/share/doc/liborvane-dev; do
    check "$f is gone" [ ! -e "$f" ]
done
check "no link to a unit is left" [ -z "$(find /etc/systemd/system -name 'orvane-*')" ]
check "no semaphore set of the service's bus is left" [ -z "$(bus_sets)" ]
finish
