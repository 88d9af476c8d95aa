#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need,
# when it is missing. Idempotent; needs root (or sudo) on a fresh machine.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libsqlite3-dev libyaml-dev libcurl4-openssl-dev libssl-dev libgtest-dev libgmock-dev
  clang libclang-rt-dev
  snmpd snmp iproute2 tcpdump openssl sqlite3 ca-certificates procps python3
  iputils-ping valgrind tinyproxy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

  # snmpd and tinyproxy are installed for their programs, which the tests and
  # the demo run as processes of their own. Debian enables and starts their
  # system services on install (snmpd answering "public"): undo that for the
  # ones installed just now, and leave alone any the machine already had.
  for svc in snmpd tinyproxy; do
    [[ " ${missing[*]} " == *" $svc "* ]] || continue
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
    else
      $SUDO systemctl disable "$svc" >/dev/null 2>&1 || true
      # The service's own script stops the daemon it started (by its pid
      # file), and no other process of that name.
      if [ -x "/etc/init.d/$svc" ]; then $SUDO "/etc/init.d/$svc" stop >/dev/null 2>&1 || true; fi
    fi
  done
fi
