#!/usr/bin/env bash
# The built-in scenario on the sample configuration: scenario.sh BINDIR BUS_INI
# The bus is made in a directory of its own, with the sample's queues and key,
# and is deleted at the end whatever happens.
set -euo pipefail
bin=$1
sample=$2
work=$(mktemp -d)
ini=$work/bus.ini
sed "s#^shmem_file=.*#shmem_file=$work/bus.shm#" "$sample" > "$ini"
adm() { "$bin/orvane-busadm" "$@" -busini "$ini"; }
cleanup() {
  [ -n "${recv_pid:-}" ] && kill "$recv_pid" 2>/dev/null || true
  adm delete >/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== create the bus"
adm create
adm check && echo "bus file exists"
echo "== a receiver takes LoadBalTask; a message crosses from MgtTask"
adm recv LoadBalTask --count 1 --timeout 10 > "$work/recv.out" &
recv_pid=$!
for _ in $(seq 100); do adm status | grep -q 'que\[6\].*held=yes' && break; sleep 0.05; done
adm send LoadBalTask --from MgtTask --type 22 --hex "00000000 00000000 00000000 11000000"
wait "$recv_pid"; recv_pid=
grep -v '^#' "$work/recv.out"
echo "== status"
adm status
echo "== delete"
adm delete
"$bin/wstub" && echo "wstub: exit 0"
