#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need,
# when it is missing. Idempotent; needs root (or sudo) on a fresh machine.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

packages=(
  "${build_tools[@]}" "${build_libs[@]}" "${test_libs[@]}" ccache
  clang libclang-rt-dev
  snmpd snmp iproute2 tcpdump openssl sqlite3 ca-certificates procps python3
  python3-prometheus-client
  iputils-ping valgrind tinyproxy microsocks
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
      # Without systemd the package's init script started the daemon. Its
      # stop is not used: tinyproxy's matches by program alone and would
      # signal every tinyproxy on the machine. The daemon is stopped by the
      # pid file it wrote, and only if that pid is still its program.
      case $svc in
        snmpd) daemon=/usr/sbin/snmpd pidfile=/run/snmpd.pid ;;
        tinyproxy)
          daemon=/usr/bin/tinyproxy
          pidfile=$(awk 'tolower($1) == "pidfile" { gsub(/"/, "", $2); print $2; exit }' \
            /etc/tinyproxy/tinyproxy.conf 2>/dev/null || true)
          ;;
      esac
      if [ -n "$pidfile" ] && [ -f "$pidfile" ]; then
        $SUDO start-stop-daemon --stop --quiet --oknodo --retry TERM/10/KILL/5 \
          --pidfile "$pidfile" --exec "$daemon" >/dev/null 2>&1 || true
      fi
    fi
  done
fi
