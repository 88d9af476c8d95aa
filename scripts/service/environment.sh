# shellcheck shell=bash
# What the service test runs the package in: a Debian tree with systemd, the
# peers on this machine (control plane, snmpd, a test host, the Bot API
# stand-in), the container booted from the tree, and their removal on exit.
# Sourced by scripts/service-test.sh.
# set by service-test.sh, its modules and scripts/lib/container.sh:
declare -g root suite release cache pristine deb ct ns veth octet testhost botapi_addr

# A pristine Debian with systemd (pristine), made once.
make_systemd_tree() {
  systemd_tree "$suite" "$cache" || fail "making the Debian $suite tree with systemd"
  echo vandrel-service-test >"$pristine/etc/hostname"
}

# What this run starts, and its removal.
cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  remove_container "$rc"
  stop_started
  ip netns del "$ns" 2>/dev/null
  ip link del "${veth}a" 2>/dev/null
  [ -n "$work" ] && rm -rf "$work"
  if [ $rc -eq 0 ]; then echo "== service test passed"; else echo "== service test FAILED" >&2; fi
  exit $rc
}
clean_up_on_exit() {
  work=$(mktemp -d /tmp/vandrel-service-test.XXXXXX)
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# Peers on this machine: the control plane, snmpd, the test host (a network
# namespace behind a veth pair, so that it can be made silent, and an alert
# sent, without touching this machine's loopback) and the Bot API stand-in
# (HTTPS on 127.77.0.1:443, named api.telegram.org in the container's
# /etc/hosts and trusted through its CA bundle).
start_peers() {
  echo "== certificates, control plane, snmpd, test host, Bot API stand-in"
  make_certs "$work" "vandrel service test CA" server="DNS:localhost,IP:127.0.0.1" client="DNS:agent" \
    botapi="DNS:api.telegram.org"
  cp_port=$(free_port tcp)
  start_control_plane build-pkg/controlplane/vandrel-controlplane "127.0.0.1:$cp_port" "$work" >"$work/cp.out" 2>&1
  snmp_port=$(free_port udp)
  start_snmpd "$work" snmpd "127.0.0.1:$snmp_port" 127.0.0.1 || fail "snmpd running (not within 20s)"

  ip netns add "$ns"
  ip link add "${veth}a" type veth peer name "${veth}b"
  ip link set "${veth}b" netns "$ns"
  ip addr add "10.214.$octet.1/30" dev "${veth}a"
  ip link set "${veth}a" up
  ip -n "$ns" addr add "$testhost/30" dev "${veth}b"
  ip -n "$ns" link set "${veth}b" up
  ip -n "$ns" link set lo up

  touch "$work/botapi.rec"
  spawn /usr/bin/python3 -u "$root/tools/botapi_standin.py" "$work/botapi.pem" "$work/botapi-key.pem" \
    "$botapi_addr" --record "$work/botapi.rec" --print >"$work/botapi.out" 2>&1

  wait_for 20 "control plane listening" grep -q "listening on" "$work/cp.out"
  wait_for 20 "Bot API stand-in listening" \
    /usr/bin/python3 -c "import socket; socket.create_connection(('$botapi_addr', 443), 1)"
}

boot_container() {
  echo "== booting Debian $release ($suite) with systemd"
  new_container "$pristine" service
  # shellcheck disable=SC2034  # read by failures.sh
  buf=$ct/var/lib/vandrel/buffer.db
  cp "$deb" "$ct/root/"
  printf '%s\tapi.telegram.org\n' "$botapi_addr" >>"$ct/etc/hosts"
  : >"$work/console.log"
  boot_nspawn "$ct" "$work/console.log" 60
}
