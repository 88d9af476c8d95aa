# shellcheck shell=bash
# The peers of an agent under test: free ports, certificates, Debian's
# snmpd, the reference control plane, and the part of the agent's
# configuration that names it and its control plane.
# Sourced through scripts/lib.sh.

# A free port on 127.0.0.1: free_port tcp, free_port udp.
free_port() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}

# make_certs DIR CA_NAME NAME=SUBJECT_ALT_NAME...: a throwaway CA valid for a
# day (DIR/ca.pem, DIR/ca-key.pem) and, for each NAME, a certificate it signs
# for servers and clients alike (DIR/NAME.pem, key DIR/NAME-key.pem).
make_certs() {
  local dir=$1 ca=$2
  shift 2
  (
    set -e
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj "/CN=$ca" -keyout ca-key.pem -out ca.pem 2>/dev/null
    for leaf in "$@"; do
      name=${leaf%%=*}
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
        -keyout "$name-key.pem" -out "$name.csr" 2>/dev/null
      printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "${leaf#*=}" >"$name.ext"
      openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 1 \
        -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    done
  )
}

# start_snmpd DIR NAME ADDRESS:PORT SOURCE [NETNS [LINES]]: Debian's snmpd as
# a process of this script's own (in network namespace NETNS when given, ""
# for none), answering the community "public" from SOURCE on udp
# ADDRESS:PORT, with no MIB files, and with LINES (createUser and rouser
# lines, say) added to its configuration; its configuration and log are
# DIR/NAME.conf and DIR/NAME.log.
# Returns once it has opened its port (it logs its version then), or fails
# when it has not within 20 s.
start_snmpd() {
  local dir=$1 name=$2 listen=$3 source=$4 in_ns=()
  [ -z "${5:-}" ] || in_ns=(ip netns exec "$5")
  printf 'agentAddress udp:%s\nrocommunity public %s\n' "$listen" "$source" >"$dir/$name.conf"
  [ -z "${6:-}" ] || printf '%s\n' "$6" >>"$dir/$name.conf"
  spawn "${in_ns[@]}" /usr/bin/env SNMP_PERSISTENT_DIR="$dir" MIBS= /usr/sbin/snmpd -f -C \
    -c "$dir/$name.conf" -m '' -Lf "$dir/$name.log" -p "$dir/$name.pid" >/dev/null 2>&1
  wait_for_line "$dir/$name.log" 20 '^NET-SNMP version' "$REPLY"
}

# start_control_plane BINARY LISTEN DIR [NETNS]: the reference control plane
# as a process of this script's own (in network namespace NETNS when given)
# on LISTEN, with DIR's CA and server certificate (make_certs) and its store
# DIR/cp.db; its output goes where the call is redirected to, and its pid is
# left in REPLY.
start_control_plane() {
  local in_ns=()
  [ -z "${4:-}" ] || in_ns=(ip netns exec "$4")
  spawn "${in_ns[@]}" "$1" --listen "$2" --ca "$3/ca.pem" --cert "$3/server.pem" \
    --key "$3/server-key.pem" --db "$3/cp.db"
}

# agent_config_head AGENT_ID HOSTNAME POLL_INTERVAL ADDRESS TLS_DIR: the part
# of an agent's configuration after tenant_id that names it and its control
# plane, with TLS_DIR/ca.pem, TLS_DIR/client.pem and TLS_DIR/client-key.pem.
agent_config_head() {
  printf 'agent_id: %s\nhostname: %s\npoll_interval: %s\ncontrol_plane:\n  address: %s\n' "$1" "$2" "$3" "$4"
  printf '  tls:\n    ca_cert: %s/ca.pem\n    client_cert: %s/client.pem\n    client_key: %s/client-key.pem\n' \
    "$5" "$5" "$5"
}
