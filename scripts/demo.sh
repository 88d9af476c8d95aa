#!/usr/bin/env bash
# The agent's main job against a local demo environment, in one command:
# builds the agent and the reference control plane, makes a throwaway CA and
# certificates, starts the control plane and Debian's snmpd on loopback (and a
# test host in a network namespace when possible), runs the agent with a
# 5-second poll interval and shows the samples arriving at the control plane.
# Runs until Ctrl-C, or for the number of seconds given as the first argument;
# then stops everything it started and removes what it made. Needs root (raw
# ICMP sockets, network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
duration=${1:-0}

bash scripts/setup.sh
echo "== building"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target agent vandrel-controlplane >/dev/null
agent_bin=$root/build-demo/agent/cmd/agent/agent
cp_bin=$root/build-demo/controlplane/vandrel-controlplane

work=$(mktemp -d /tmp/vandrel-demo.XXXXXX)
ns="vandrel-demo-$$"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for f in "$work"/snmpd*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  if [ -f "$work/cp.db" ]; then
    echo "== samples received by the control plane, by metric"
    sqlite3 -column -header "$work/cp.db" \
      "SELECT device_ip, metric_name, COUNT(*) AS samples, MAX(value) AS last_value FROM received_samples GROUP BY device_ip, metric_name ORDER BY device_ip, metric_name;" || true
  fi
  rm -rf "$work"
  echo "== demo stopped; everything it started is gone"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() {  # proto: tcp or udp
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}

echo "== certificates in $work"
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj "/CN=vandrel demo CA" -keyout ca-key.pem -out ca.pem 2>/dev/null
for who in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$who" \
    -keyout "$who-key.pem" -out "$who.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth\n' > "$who.ext"
  openssl x509 -req -in "$who.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 1 \
    -extfile "$who.ext" -out "$who.pem" 2>/dev/null
done
cd "$root"

snmp_port=$(free_port udp)
cat > "$work/snmpd.conf" <<CONF
agentAddress udp:127.0.0.1:$snmp_port
rocommunity public 127.0.0.1
CONF
SNMP_PERSISTENT_DIR=$work snmpd -C -c "$work/snmpd.conf" -m '' -Lf "$work/snmpd.log" -p "$work/snmpd.pid"
echo "== snmpd on udp 127.0.0.1:$snmp_port"

cp_port=$(free_port tcp)
"$cp_bin" --listen "127.0.0.1:$cp_port" --ca "$work/ca.pem" --cert "$work/server.pem" \
  --key "$work/server-key.pem" --db "$work/cp.db" > >(sed -u 's/^/[control plane] /') 2>&1 &
pids+=($!)

devices="  - ip: 127.0.0.1
    vendor: loopback
    snmp_community: public
    snmp_port: $snmp_port"
if ip netns add "$ns" 2>/dev/null; then
  octet=$(( $$ % 250 + 1 ))
  ip link add "vd$$a" type veth peer name "vd$$b"
  ip link set "vd$$b" netns "$ns"
  ip addr add "10.213.$octet.1/30" dev "vd$$a" && ip link set "vd$$a" up
  ip -n "$ns" addr add "10.213.$octet.2/30" dev "vd$$b"
  ip -n "$ns" link set "vd$$b" up && ip -n "$ns" link set lo up
  printf 'agentAddress udp:10.213.%s.2:161\nrocommunity public 10.213.%s.0/30\n' "$octet" "$octet" > "$work/snmpd-ns.conf"
  SNMP_PERSISTENT_DIR=$work ip netns exec "$ns" snmpd -C -c "$work/snmpd-ns.conf" -m '' \
    -Lf "$work/snmpd-ns.log" -p "$work/snmpd-ns.pid"
  devices="$devices
  - ip: 10.213.$octet.2
    vendor: namespace test host
    snmp_community: public"
  echo "== test host 10.213.$octet.2 in network namespace $ns"
fi

cat > "$work/agent-config.yaml" <<CONF
tenant_id: demo-tenant
agent_id: demo-agent
hostname: $(hostname)
poll_interval: 5s
control_plane:
  address: 127.0.0.1:$cp_port
  tls:
    ca_cert: $work/ca.pem
    client_cert: $work/client.pem
    client_key: $work/client-key.pem
devices:
$devices
buffer:
  path: $work/buffer.db
CONF
echo "== agent: polls every 5 s; ships the buffer every 30 s (first after 30 s)"
(cd "$work" && exec "$agent_bin" -config "$work/agent-config.yaml") > >(sed -u 's/^/[agent] /') 2>&1 &
pids+=($!)

if [ "$duration" -gt 0 ]; then
  sleep "$duration"
else
  echo "== press Ctrl-C to stop"
  wait
fi
