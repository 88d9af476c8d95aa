# shellcheck shell=bash
# The peers of an agent under test: free ports, certificates, Debian's
# snmpd, the reference control plane, and the agent's configuration file.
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

# agent_config OPTION...: an agent's configuration file on standard output,
# the one shape every script writes, keys in the order the agent's records
# declare them; a value not given leaves its key out. Texts are written
# double-quoted.
#   --tenant ID --agent ID --host NAME --interval DURATION
#   --control-plane ADDRESS TLS_DIR   the control plane, with TLS_DIR/ca.pem,
#                                     TLS_DIR/client.pem, TLS_DIR/client-key.pem
#   --device IP                       a device; the options after it until the
#                                     next --device are its own:
#     --vendor TEXT --community TEXT --port PORT
#     --v3 USER LEVEL AUTH_PROTOCOL AUTH_PASSPHRASE PRIV_PROTOCOL PRIV_PASSPHRASE
#                                     polled over SNMPv3 with that user
#   --telegram BOT_TOKEN CHAT_ID      alerts on, through that bot to that chat
#   --buffer PATH --metrics-file PATH
agent_config() {
  local tenant='' agent='' host='' interval='' address='' tls='' token='' chat='' buffer='' metrics=''
  local devices='' n=0
  while [ $# -gt 0 ]; do
    case $1 in
      --vendor | --community | --port | --v3)
        [ "$n" -gt 0 ] || { echo "agent_config: $1 before any --device" >&2; return 2; } ;;&
      --tenant) tenant=$2; shift 2 ;;
      --agent) agent=$2; shift 2 ;;
      --host) host=$2; shift 2 ;;
      --interval) interval=$2; shift 2 ;;
      --control-plane) address=$2; tls=$3; shift 3 ;;
      --device) devices+="  - ip: $(yaml_quote "$2")"$'\n'; n=$((n + 1)); shift 2 ;;
      --vendor) devices+="    vendor: $(yaml_quote "$2")"$'\n'; shift 2 ;;
      --community) devices+="    snmp_community: $(yaml_quote "$2")"$'\n'; shift 2 ;;
      --port) devices+="    snmp_port: $2"$'\n'; shift 2 ;;
      --v3)
        devices+="    snmp_version: 3"$'\n'"    snmp_v3:"$'\n'
        devices+="      user: $(yaml_quote "$2")"$'\n'"      security_level: $3"$'\n'
        devices+="      auth_protocol: $4"$'\n'"      auth_passphrase: $(yaml_quote "$5")"$'\n'
        devices+="      priv_protocol: $6"$'\n'"      priv_passphrase: $(yaml_quote "$7")"$'\n'
        shift 7 ;;
      --telegram) token=$2; chat=$3; shift 3 ;;
      --buffer) buffer=$2; shift 2 ;;
      --metrics-file) metrics=$2; shift 2 ;;
      *) echo "agent_config: unknown option $1" >&2; return 2 ;;
    esac
  done
  [ -z "$tenant" ] || echo "tenant_id: $(yaml_quote "$tenant")"
  [ -z "$agent" ] || echo "agent_id: $(yaml_quote "$agent")"
  [ -z "$host" ] || echo "hostname: $(yaml_quote "$host")"
  [ -z "$interval" ] || echo "poll_interval: $interval"
  if [ -n "$address" ]; then
    printf 'control_plane:\n  address: %s\n' "$(yaml_quote "$address")"
    printf '  tls:\n    ca_cert: %s\n    client_cert: %s\n    client_key: %s\n' \
      "$(yaml_quote "$tls/ca.pem")" "$(yaml_quote "$tls/client.pem")" "$(yaml_quote "$tls/client-key.pem")"
  fi
  [ "$n" = 0 ] || printf 'devices:\n%s' "$devices"
  if [ -n "$token" ]; then
    printf 'alerting:\n  telegram:\n    enabled: true\n    bot_token: %s\n    chat_id: %s\n' \
      "$(yaml_quote "$token")" "$(yaml_quote "$chat")"
  fi
  [ -z "$buffer" ] || printf 'buffer:\n  path: %s\n' "$(yaml_quote "$buffer")"
  [ -z "$metrics" ] || echo "metrics_file: $(yaml_quote "$metrics")"
}

# yaml_quote TEXT: TEXT as a double-quoted YAML scalar (for agent_config).
yaml_quote() {
  local s=${1//\\/\\\\}
  printf '"%s"' "${s//\"/\\\"}"
}
