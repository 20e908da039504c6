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

# The keys ORVANE_KEY_BASE opens to the scripts and programs: this many from
# the base up (1024 ranges of 512 keys).
key_window=$((0x80000))

# pick_key SPAN FIRST BASE [AVOID]: prints a key whose SPAN keys name no
# semaphore set and do not meet the range of AVOID (empty: none). With
# ORVANE_KEY_BASE set, the first such key of BASE', BASE' + 64, ... within
# the window above ORVANE_KEY_BASE; without it FIRST when free (empty: not
# tried), else one of BASE + n * 64 drawn at random. Fails (status 1, with
# the reason on standard error) when ORVANE_KEY_BASE is no key base or no
# range is free.
pick_key() {
  local span=$1 first=$2 base=$3 avoid=${4:-} k n
  free_here() {
    [ -n "$avoid" ] && [ "$1" -lt $((avoid + span)) ] && [ $(($1 + span)) -gt "$avoid" ] && return 1
    [ -z "$(sets_in_range "$1" "$span")" ]
  }
  if [ -n "${ORVANE_KEY_BASE:-}" ]; then
    if ! [[ $ORVANE_KEY_BASE =~ ^(0[xX][0-9a-fA-F]{1,8}|[1-9][0-9]{0,9})$ ]] ||
       [ $((ORVANE_KEY_BASE)) -lt 1 ] || [ $((ORVANE_KEY_BASE + key_window)) -gt $((0x80000000)) ]; then
      echo "ORVANE_KEY_BASE=$ORVANE_KEY_BASE: not a key base (a number from 1 to $(printf '0x%X' $((0x80000000 - key_window))), decimal or 0x hexadecimal)" >&2
      return 1
    fi
    for ((n = 0; n * 64 + span <= key_window; n++)); do
      k=$((ORVANE_KEY_BASE + n * 64))
      free_here "$k" && { echo "$k"; return 0; }
    done
    echo "no free range of $span semaphore keys above ORVANE_KEY_BASE=$ORVANE_KEY_BASE" >&2
    return 1
  fi
  if [ -n "$first" ] && free_here "$first"; then echo "$first"; return 0; fi
  for _ in $(seq 100); do
    k=$((base + (RANDOM % 4096) * 64))
    free_here "$k" && { echo "$k"; return 0; }
  done
  echo "no free range of $span semaphore keys" >&2
  return 1
}
