#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test the project.
#   setup.sh          the build and the tests
#   setup.sh --fuzz   and the fuzz build (fuzz/run.sh asks for it)
set -euo pipefail
fuzz=0
case ${1:-} in
  "") ;;
  --fuzz) fuzz=1 ;;
  *) echo "usage: setup.sh [--fuzz]" >&2; exit 2 ;;
esac
need=()
pkg-config --exists ACE 2>/dev/null || need+=(libace-dev)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev googletest)
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
command -v help2man >/dev/null || need+=(help2man)
command -v clang-format-14 >/dev/null || need+=(clang-format-14)
command -v run-clang-tidy-14 >/dev/null || need+=(clang-tidy-14)
command -v groff >/dev/null || need+=(groff-base)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v pkg-config >/dev/null || need+=(pkg-config)
command -v ipcs >/dev/null || need+=(util-linux)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
# The tests read orvane-busadm metrics with the Prometheus client's parser.
/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null || need+=(python3-prometheus-client)
# orvane-busadm metrics --listen serves HTTP through libmicrohttpd; the tests
# scrape it with Debian's Prometheus and check the alert rules with promtool.
pkg-config --exists libmicrohttpd 2>/dev/null || need+=(libmicrohttpd-dev)
{ command -v prometheus && command -v promtool; } >/dev/null || need+=(prometheus)
# orvane-bridge: the NATS client and systemd's notification library to build,
# a NATS server for its tests, the scenario and the benchmark.
pkg-config --exists libnats 2>/dev/null || need+=(libnats-dev)
pkg-config --exists libsystemd 2>/dev/null || need+=(libsystemd-dev)
[ -x /usr/sbin/nats-server ] || command -v nats-server >/dev/null || need+=(nats-server)
# The bridge's test of several hosts: network namespaces, veth pairs and a
# Linux bridge (iproute2), the partition (nftables).
command -v ip >/dev/null || [ -x /usr/sbin/ip ] || need+=(iproute2)
command -v nft >/dev/null || [ -x /usr/sbin/nft ] || need+=(nftables)
# The Debian packages' build and checks (packaging/check-package.sh).
command -v dpkg-buildpackage >/dev/null || need+=(dpkg-dev)
command -v dh >/dev/null || need+=(debhelper)
command -v lintian >/dev/null || need+=(lintian)
command -v help2man >/dev/null || need+=(help2man)
command -v gcc >/dev/null || need+=(gcc)
# bench/plot.sh draws orvane-bench --csv (and its test checks the picture).
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
# The fuzz build: clang and its libFuzzer and sanitizer runtimes.
if [ "$fuzz" = 1 ]; then
  command -v clang++ >/dev/null || need+=(clang)
  dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'ok installed' ||
    need+=(libclang-rt-14-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      # Nothing here may install packages: say which, and how.
      echo "setup.sh: these packages are missing: ${need[*]}" >&2
      echo "setup.sh: install them as root, then run this again:" >&2
      echo "  apt-get install ${need[*]}" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  ${sudo[@]+"${sudo[@]}"} apt-get update
  ${sudo[@]+"${sudo[@]}"} env DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}"
fi
