#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system on its sample configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/setup.sh"
log=$(mktemp)
if ! "$top/scripts/build.sh" "$top/build" >"$log" 2>&1; then cat "$log"; rm -f "$log"; exit 1; fi
rm -f "$log"
exec "$top/scripts/scenario.sh" "$top/build/bin" "$top/etc/bus.ini"
