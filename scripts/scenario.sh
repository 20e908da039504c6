#!/usr/bin/env bash
# The built-in scenario: scenario.sh BINDIR BUS_INI
set -euo pipefail
bin=$1
ini=$2
"$bin/wstub" && echo "wstub: exit 0"
