#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system on its sample configuration.
set -euo pipefail
case ${1:-} in
  -h | --help)
    cat <<'EOT'
Usage: ./demo.sh

Installs what is missing (scripts/setup.sh), builds into build/ and runs
both servers and their peers on a sample bus of its own (scripts/scenario.sh),
which it deletes at the end.

Environment:
  ORVANE_KEY_BASE=KEY  take the bus's semaphore keys from KEY up (the first
                       free range of KEY, KEY + 64, ... up to KEY + 0x80000),
                       for a shared host; without it, the sample's key when
                       that range is free, another free one otherwise
EOT
    exit 0
    ;;
  "") ;;
  *) echo "demo.sh: takes no arguments (see ./demo.sh --help)" >&2; exit 2 ;;
esac
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/setup.sh"
log=$(mktemp)
if ! "$top/scripts/build.sh" "$top/build" >"$log" 2>&1; then cat "$log"; rm -f "$log"; exit 1; fi
rm -f "$log"
exec "$top/scripts/scenario.sh" "$top/build/bin" "$top/etc/bus.ini"
