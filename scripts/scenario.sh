#!/usr/bin/env bash
# The main job on the sample configuration: scenario.sh BINDIR BUS_INI
#
# Makes a bus of the sample's queues in a directory of its own (with the
# sample's semaphore key when that key range is free, another free one
# otherwise), starts orvane-loadbalancer and orvane-management on it, plays
# their peers with orvane-peer and prints what every step got back. At the end,
# and also on Ctrl-C or a failed step, it stops the servers by pid and deletes
# the bus: no process, file or semaphore set stays behind.
set -euo pipefail
usage() {
  cat <<'EOT'
Usage: scenario.sh BINDIR BUS_INI

Runs both servers on a bus of BUS_INI's queues in a directory of its own and
plays their peers with orvane-peer, printing every step; then stops the
servers and deletes the bus.

Environment:
  ORVANE_KEY_BASE=KEY  take the bus's semaphore keys from KEY up (the first
                       free range of KEY, KEY + 64, ... up to KEY + 0x80000),
                       for a shared host; without it, the sample's key when
                       that range is free, another free one otherwise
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
for prog in orvane-busadm orvane-peer orvane-loadbalancer orvane-management; do
  [ -x "$bin/$prog" ] || { echo "scenario: $bin/$prog is missing" >&2; exit 1; }
done

work=$(mktemp -d)
ini=$work/bus.ini
pids=()
created=
key=
span=



cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [ ${#pids[@]} -gt 0 ] && stop "${pids[@]}"
  if [ -n "$created" ]; then
    "$bin/orvane-busadm" delete -busini "$ini" >/dev/null 2>&1 || true
    local left
    left=$(sets_in_range "$key" "$span")
    if [ -n "$left" ]; then
      echo "scenario: semaphore sets left behind, keys: $left" >&2
      rc=1
    fi
  fi
  rm -rf "$work"
  if [ "$rc" -ne 0 ]; then echo "scenario: stopped (status $rc); servers stopped, bus deleted" >&2; fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The sample's queues and key, the bus file in the private directory.
sample_key=$(sed -n 's/^sem_key *= *//p' "$sample" | head -n 1)
num_queues=$(sed -n 's/^num_queues *= *//p' "$sample" | head -n 1)
span=$((${num_queues:-20} + 1))
key=$(pick_key "$span" $((${sample_key:-0x20010103})) $((0x4F530000))) || exit 1
sed -e "s#^shmem_file *=.*#shmem_file=$work/bus.shm#" \
    -e "s#^sem_key *=.*#sem_key=$(printf '0x%08X' "$key")#" "$sample" > "$ini"
grep -q '^sem_key' "$ini" || sed -i "/^\[bus:shmem\]/a sem_key=$(printf '0x%08X' "$key")" "$ini"

adm() { "$bin/orvane-busadm" "$@" -busini "$ini"; }

# Runs orvane-peer with its arguments and shows its command line and its data
# lines (not the requests as sent, but the audit answers it gives).
peer() {
  echo "  \$ orvane-peer $*"
  local rc=0
  "$bin/orvane-peer" "$@" -busini "$ini" > "$work/peer.out" 2> "$work/peer.err" || rc=$?
  show_peer "$work/peer.out"
  if [ "$rc" -ne 0 ]; then cat "$work/peer.err" >&2; return "$rc"; fi
}
show_peer() { grep -v -e '^ready ' -e '^sent [A-Z_]*_REQ' -e '^sent GET_PARAM(' "$1" | sed 's/^/    /' || true; }

# Starts orvane-peer in the background (output in $work/$1.out) and waits until
# it holds its queue.
peer_bg() {
  local name=$1
  shift
  echo "  \$ orvane-peer $* &"
  "$bin/orvane-peer" "$@" -busini "$ini" > "$work/$name.out" 2> "$work/$name.err" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 200); do
    grep -q '^ready ' "$work/$name.out" && { bg_pid=$pid; return 0; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$work/$name.err" >&2
  echo "scenario: orvane-peer did not take its queue" >&2
  return 1
}
# True while process $1 runs (an ended child that is not yet reaped does not).
running() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}
# Waits for a background peer and shows what it printed; gives up at once when
# the server it waits on ($3, named $4) ends meanwhile.
peer_wait() {
  local name=$1 pid=$2 rc=0 p kept=()
  while running "$pid"; do
    if [ -n "${3:-}" ] && ! running "$3"; then
      show_peer "$work/$name.out"
      alive "$3" "$4"
    fi
    sleep 0.05
  done
  wait "$pid" || rc=$?
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
  show_peer "$work/$name.out"
  if [ "$rc" -ne 0 ]; then cat "$work/$name.err" >&2; return "$rc"; fi
}
server() {
  local name=$1
  "$bin/$name" -busini "$ini" > "$work/$name.log" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  echo "  $name started, pid $server_pid; its log goes to a file, shown at the end"
}
alive() { running "$1" || { echo "scenario: $2 has ended:" >&2; tail -n 20 "$work/$2.log" >&2; return 1; }; }

echo "== the bus: the sample's queues, its file in $work, key $(printf '0x%08X' "$key")"
adm create > "$work/create.out" 2>&1 || { cat "$work/create.out" >&2; exit 1; }
created=1
adm check && echo "  bus file exists"

echo "== 1. the load balancer's start-up audit, answered by ConnectionTask with two H323 processes"
peer_bg audit listen --count 1 --for 10 --audit H323:101:0 --audit H323:102:0
audit_pid=$bg_pid
server orvane-loadbalancer
lb_pid=$server_pid
peer_wait audit "$audit_pid" "$lb_pid" orvane-loadbalancer
alive "$lb_pid" orvane-loadbalancer

echo "== 2. two SIP processes register (answers carry the request's srcId 5 as dstId)"
peer --src-id 5 register SIP 201 0 register SIP 202 0

echo "== 3. SIP process 201 seizes an H323 process four times: the choice rotates"
peer --src-id 5 seize SIP 201 H323 seize SIP 201 H323 seize SIP 201 H323 seize SIP 201 H323

echo "== 4. a release: the load balancer answers only a refusal"
peer --src-id 5 --timeout 0.5 release SIP 201 H323 101

echo "== 5. a seize of a kind nobody offers (MGCP) is refused"
peer --src-id 5 seize SIP 201 MGCP --expect SEIZE_RESOURCE_NACK

echo "== 6. the load balancer's table now: per kind, the order of the next seizes"
peer lb-list

echo "== 7. the management server's start-up query, taken on MgtH323Task, and one request"
peer_bg mgt expect GET_PARAM --timeout 10 get-param 6 7
mgt_peer=$bg_pid
server orvane-management
mgt_pid=$server_pid
peer_wait mgt "$mgt_peer" "$mgt_pid" orvane-management
echo "    (6 and 7 come from the [mgt:params] section of the configuration)"
alive "$mgt_pid" orvane-management
alive "$lb_pid" orvane-loadbalancer

echo "== the servers' queues on the bus"
adm status | grep -E '\((LoadBalTask|MgtTask) *\) held=' | sed 's/^ */  /'

echo "== the load balancer's queue in orvane-busadm metrics (an excerpt)"
adm metrics > "$work/metrics.out"
grep -E '^orvane_queue_(messages_(queued|taken)_total|sends_refused_(full|no_receiver)_total|high_water_messages)\{([a-z_]+="[^"]*",)*queue="LoadBalTask"[,}]' \
  "$work/metrics.out" | sed 's/^/  /'

for name in orvane-loadbalancer orvane-management; do
  echo "== last lines of the $name log"
  tail -n 6 "$work/$name.log" | sed 's/^/  /'
done

echo "== stop the servers (pids $lb_pid $mgt_pid) and delete the bus"
stop "${pids[@]}"
pids=()
adm delete > "$work/delete.out" 2>&1 || { cat "$work/delete.out" >&2; exit 1; }
created=
left=$(sets_in_range "$key" "$span")
files=$(find "$work" -name 'bus.shm' | wc -l)
if [ -n "$left" ] || [ "$files" -ne 0 ]; then
  echo "scenario: left behind: sets $left, bus files $files" >&2
  exit 1
fi
echo "  left behind: no process, no bus file, no semaphore set of key $(printf '0x%08X' "$key")"
"$bin/wstub" && echo "== wstub: exit 0"
