# Shell functions the scenario scripts share; sourced, not run.

# Keys of every semaphore set on the host, in decimal.
sem_keys() {
  if [ -r /proc/sysvipc/sem ]; then
    awk 'NR > 1 { print $1 }' /proc/sysvipc/sem
  else
    ipcs -s | awk '$1 ~ /^0x/ { print $1 }' | while read -r k; do echo $((k)); done
  fi
}

# sets_in_range KEY SPAN: the sets whose key lies in [KEY, KEY + SPAN).
sets_in_range() {
  local k
  for k in $(sem_keys); do
    if [ "$k" -ge "$1" ] && [ "$k" -lt $(($1 + $2)) ]; then echo "$k"; fi
  done
}

# stop PID...: SIGTERM to each, up to 5 s for them to end, then SIGKILL to
# those left; every one is waited for.
stop() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local alive=
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ -z "$alive" ] && break
    sleep 0.05
  done
  for pid in "$@"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}
