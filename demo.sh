#!/usr/bin/env bash
# Installs what is missing, builds, and runs the system on its sample configuration.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"
exec "$top/scripts/scenario.sh" "$top/build/bin" "$top/etc/bus.ini"
