#!/usr/bin/env bash
# The main job across two hosts: bridge-scenario.sh BINDIR BUS_INI
#
# Starts a NATS cluster of three servers with JetStream on free loopback
# ports, makes two buses of the sample's queues standing for hosts a and b
# (each with a file and a semaphore key range of its own), starts
# orvane-bridge on both and orvane-loadbalancer and orvane-management on a,
# then plays the load balancer's scenario and a management request from
# orvane-peer on b and prints every answer. At the end, and also on Ctrl-C or
# a failed step, it stops every process it started by pid, deletes both buses
# and removes the servers' stores: nothing stays behind.
set -euo pipefail
usage() {
  cat <<'EOT'
Usage: bridge-scenario.sh BINDIR BUS_INI

Runs a NATS cluster of three servers, two buses of BUS_INI's queues joined
by orvane-bridge, both servers on one bus and their peers on the other, and
prints every answer; then stops everything and deletes both buses.

Environment:
  ORVANE_KEY_BASE=KEY  take both buses' semaphore keys from KEY up (the first
                       free ranges of KEY, KEY + 64, ... up to KEY + 0x80000),
                       for a shared host; without it, free ranges drawn at
                       random above 0x4F540000
EOT
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
esac
[ $# -eq 2 ] || { usage >&2; exit 2; }
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
bin=$1
sample=$2
for prog in orvane-busadm orvane-peer orvane-loadbalancer orvane-management orvane-bridge; do
  [ -x "$bin/$prog" ] || { echo "bridge-scenario: $bin/$prog is missing" >&2; exit 1; }
done
nats_server=$(command -v nats-server || true)
[ -n "$nats_server" ] || for p in /usr/sbin/nats-server /usr/bin/nats-server; do [ -x "$p" ] && nats_server=$p; done
[ -n "$nats_server" ] || { echo "bridge-scenario: nats-server is missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
created=()
declare -A key ini

span=$(($(sed -n 's/^num_queues *= *//p' "$sample" | head -n 1) + 1))
# A TCP port of 127.0.0.1 that nothing listens on and that this run has not taken.
taken=" "
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((20000 + RANDOM % 30000))
    case $taken in *" $p "*) continue ;; esac
    if ! (echo > "/dev/tcp/127.0.0.1/$p") 2>/dev/null; then taken+="$p "; echo "$p"; return 0; fi
  done
  return 1
}


cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ ${#pids[@]} -gt 0 ] && stop "${pids[@]}"
  local h
  for h in "${created[@]}"; do
    "$bin/orvane-busadm" delete -busini "${ini[$h]}" >/dev/null 2>&1 || true
    if [ -n "$(sets_in_range "${key[$h]}" "$span")" ]; then
      echo "bridge-scenario: semaphore sets of host $h left behind" >&2
      rc=1
    fi
  done
  rm -rf "$work"
  if [ "$rc" -ne 0 ]; then echo "bridge-scenario: stopped (status $rc); everything it started is gone" >&2; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a program in the background, its output in $work/$1.log.
start() {
  local name=$1
  shift
  "$@" > "$work/$name.log" 2>&1 &
  started=$!
  pids+=("$started")
}
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
alive() { running "$1" || { echo "bridge-scenario: $2 has ended:" >&2; tail -n 20 "$work/$2.log" >&2; return 1; }; }
# Waits up to $3 seconds for text $2 in the log of $1.
wait_log() {
  for _ in $(seq $(($3 * 20))); do
    grep -qF -- "$2" "$work/$1.log" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bridge-scenario: $1 did not say \"$2\":" >&2
  tail -n 20 "$work/$1.log" >&2
  return 1
}

echo "== a NATS cluster of three servers with JetStream on 127.0.0.1"
ports=() cports=()
for i in 0 1 2; do ports+=("$(free_port)"); cports+=("$(free_port)"); done
urls=
for i in 0 1 2; do
  routes=
  for j in 0 1 2; do [ "$j" = "$i" ] || routes+="${routes:+,}nats://127.0.0.1:${cports[$j]}"; done
  start "nats$i" "$nats_server" -a 127.0.0.1 -p "${ports[$i]}" -n "n$i" -js -sd "$work/store$i" \
    --cluster_name orvane --cluster "nats://127.0.0.1:${cports[$i]}" --routes "$routes"
  urls+="${urls:+ }nats://127.0.0.1:${ports[$i]}"
  echo "  nats-server n$i on port ${ports[$i]}, pid $started"
done
for i in 0 1 2; do wait_log "nats$i" "Server is ready" 20; done

# Both hosts' buses: the sample's queues, a file and a free key range each.
for h in a b; do
  k=$(pick_key "$span" "" $((0x4F540000)) "${key[a]:-}") || exit 1
  key[$h]=$k
  ini[$h]=$work/$h.ini
  sed -e "s#^shmem_file *=.*#shmem_file=$work/$h.shm#" \
      -e "s#^sem_key *=.*#sem_key=$(printf '0x%08X' "$k")#" "$sample" > "${ini[$h]}"
  cat >> "${ini[$h]}" <<EOT

[bridge]
node = $h
nodes = a b
nats_url = $urls
queues = LoadBalTask@a MgtTask@a ConnectionTask@b MgtH323Task@b
EOT
  "$bin/orvane-busadm" create -busini "${ini[$h]}" > "$work/create-$h.out" 2>&1 ||
    { cat "$work/create-$h.out" >&2; exit 1; }
  created+=("$h")
  echo "== host $h: bus $work/$h.shm, key $(printf '0x%08X' "$k")"
done
echo "  [bridge] of host b:"
sed -n '/^\[bridge\]/,$p' "${ini[b]}" | sed 's/^/    /'

for h in a b; do
  start "bridge-$h" "$bin/orvane-bridge" -busini "${ini[$h]}"
  eval "bridge_${h}_pid=$started"
  wait_log "bridge-$h" "CBridge::Run 	ready" 60
  echo "  orvane-bridge on host $h ready, pid $started"
done

# orvane-peer on host b: shows its command line and its answers.
peer() {
  echo "  b\$ orvane-peer $*"
  local rc=0
  "$bin/orvane-peer" "$@" -busini "${ini[b]}" > "$work/peer.out" 2> "$work/peer.err" || rc=$?
  show_peer "$work/peer.out"
  if [ "$rc" -ne 0 ]; then cat "$work/peer.err" >&2; return "$rc"; fi
}
show_peer() { grep -v -e '^ready ' -e '^sent [A-Z_]*_REQ' -e '^sent GET_PARAM(' "$1" | sed 's/^/    /' || true; }
peer_bg() {
  local name=$1
  shift
  echo "  b\$ orvane-peer $* &"
  "$bin/orvane-peer" "$@" -busini "${ini[b]}" > "$work/$name.out" 2> "$work/$name.err" &
  bg_pid=$!
  pids+=("$bg_pid")
  for _ in $(seq 200); do
    grep -q '^ready ' "$work/$name.out" && return 0
    kill -0 "$bg_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/$name.err" >&2
  echo "bridge-scenario: orvane-peer did not take its queue" >&2
  return 1
}
peer_wait() {
  local name=$1 pid=$2 rc=0
  while running "$pid"; do
    alive "$3" "$4"
    sleep 0.05
  done
  wait "$pid" || rc=$?
  show_peer "$work/$name.out"
  if [ "$rc" -ne 0 ]; then cat "$work/$name.err" >&2; return "$rc"; fi
}

echo "== 1. the load balancer on a audits its peers; ConnectionTask on b answers with two H323 processes"
peer_bg audit listen --count 1 --for 20 --audit H323:101:0 --audit H323:102:0
audit_pid=$bg_pid
start orvane-loadbalancer "$bin/orvane-loadbalancer" -busini "${ini[a]}"
lb_pid=$started
echo "  a: orvane-loadbalancer started, pid $lb_pid"
peer_wait audit "$audit_pid" "$lb_pid" orvane-loadbalancer
# The audit answers travel back to a; the registrations below follow them.
alive "$lb_pid" orvane-loadbalancer

echo "== 2. two SIP processes on b register (answers carry the request's srcId 5 as dstId)"
peer --timeout 20 --src-id 5 register SIP 201 0 register SIP 202 0

echo "== 3. SIP process 201 seizes an H323 process four times: the choice rotates"
peer --timeout 20 --src-id 5 seize SIP 201 H323 seize SIP 201 H323 seize SIP 201 H323 seize SIP 201 H323

echo "== 4. a release: the load balancer answers only a refusal"
peer --timeout 20 --src-id 5 release SIP 201 H323 101 --timeout 2

echo "== 5. a seize of a kind nobody offers (MGCP) is refused"
peer --timeout 20 --src-id 5 seize SIP 201 MGCP --expect SEIZE_RESOURCE_NACK

echo "== 6. the management server on a: its start-up query reaches MgtH323Task on b, then one request"
peer_bg mgt expect GET_PARAM --timeout 30 get-param 6 7 --timeout 20
mgt_peer=$bg_pid
start orvane-management "$bin/orvane-management" -busini "${ini[a]}"
mgt_pid=$started
echo "  a: orvane-management started, pid $mgt_pid"
peer_wait mgt "$mgt_peer" "$mgt_pid" orvane-management
alive "$mgt_pid" orvane-management
alive "$lb_pid" orvane-loadbalancer
alive "$bridge_a_pid" bridge-a
alive "$bridge_b_pid" bridge-b

for name in bridge-a bridge-b; do
  echo "== last lines of the $name log"
  tail -n 5 "$work/$name.log" | sed 's/^/  /'
done

echo "== stop everything (pids ${pids[*]}), delete both buses, remove the NATS stores"
stop "${pids[@]}"
pids=()
for h in a b; do
  "$bin/orvane-busadm" delete -busini "${ini[$h]}" > "$work/delete-$h.out" 2>&1 || { cat "$work/delete-$h.out" >&2; exit 1; }
  [ -z "$(sets_in_range "${key[$h]}" "$span")" ] || { echo "bridge-scenario: sets of host $h left behind" >&2; exit 1; }
done
created=()
echo "  left behind: no process, no bus file, no semaphore set, no store"
