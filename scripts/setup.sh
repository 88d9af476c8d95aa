#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need,
# when it is missing (install_missing, which leaves the system services of
# snmpd and tinyproxy off). Idempotent; needs root (or sudo) on a fresh
# machine.
set -euo pipefail
# shellcheck source=scripts/lib.sh
. "$(dirname "$0")/lib.sh"

packages=(
  "${build_tools[@]}" "${build_libs[@]}" "${test_libs[@]}" ccache
  clang libclang-rt-dev
  snmpd snmp snmpsim iproute2 tcpdump openssl sqlite3 ca-certificates procps python3
  python3-prometheus-client
  iputils-ping valgrind tinyproxy microsocks
  shellcheck clang-format-19
)

install_missing "${packages[@]}"
