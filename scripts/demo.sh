#!/usr/bin/env bash
# Every job of the agent against a local demo environment, in one command:
# builds the agent and the reference control plane, makes a throwaway CA and
# certificates, and runs in a network namespace the control plane, Debian's
# snmpd on loopback, a stand-in of the Telegram Bot API (api.telegram.org is
# 127.0.0.1 there, and the demo CA is the only trusted root) and the agent,
# with a 5-second poll interval and alerting on. A second namespace holds a
# test host on a veth link. A timeline, printed as it goes, takes the test
# host's link down and up (DOWN and UP alerts at the stand-in), stops the
# control plane for 40 s (the backlog ships when it is back), and at the end
# accounts for every row the agent committed, beside the metrics file the
# agent left at its stop.
# Runs until Ctrl-C, or for the number of seconds given as the first argument
# (the timeline needs about 125; a shorter run stops wherever it is); then
# stops everything it started, prints the accounting and removes what it made.
# Needs root (raw ICMP sockets, network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
duration=${1:-0}
case $duration in
  '' | *[!0-9]*) echo "usage: bash scripts/demo.sh [SECONDS]" >&2; exit 2 ;;
esac
duration=$((10#$duration))

bash scripts/setup.sh
echo "== building"
cmake --preset pkg -B build-demo >/dev/null
cmake --build build-demo -j"$(nproc)" --target agent vandrel-controlplane >/dev/null
agent_bin=$root/build-demo/agent/cmd/agent/agent
cp_bin=$root/build-demo/controlplane/vandrel-controlplane

work=$(mktemp -d /tmp/vandrel-demo.XXXXXX)
ns="vandrel-demo-$$"           # the agent and everything it talks to on loopback
host_ns="vandrel-demo-$$-host" # the test host
octet=$(($$ % 250 + 1))
agent_ip="10.213.$octet.1"
host_ip="10.213.$octet.2"
host_if="vd$$b"
cp_listen=127.0.0.1:8443
bot_token="123456789:demo-token-not-a-real-one"

agent_pid=""
cp_pid=""
sleeper=""     # the timeline's current sleep
filter_fds=()  # write ends of the output filters
filter_pids=()
made_ns=()

set_up_done=false
cleanup() {
  set +e
  trap - EXIT
  trap '' INT TERM # a second Ctrl-C does not cut the clean-up short
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null && wait "$sleeper" 2>/dev/null
  # The agent first: its buffer is read below, once nobody writes it.
  [ -n "$agent_pid" ] && stop_process "$agent_pid"
  stop_started
  for fd in "${filter_fds[@]}"; do exec {fd}>&-; done
  for pid in "${filter_pids[@]}"; do wait "$pid" 2>/dev/null; done
  if $set_up_done; then account; fi
  for n in "${made_ns[@]}"; do
    ip netns del "$n" 2>/dev/null
    rm -rf "/etc/netns/$n"
  done
  rm -rf "$work"
  echo "== demo stopped; everything it started is gone"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# How many lines of file $1 match $2.
count_lines() {
  local n
  n=$(grep -c -- "$2" "$1" 2>/dev/null || true)
  echo "${n:-0}"
}

# What the control plane received, and whether every row the agent committed
# to its buffer either reached it or is still buffered.
account() {
  local buf=$work/buffer.db cpdb=$work/cp.db committed buffered received accounted lost
  if [ ! -f "$buf" ]; then
    echo "== accounting: the agent made no buffer"
    return 0
  fi
  read -r committed buffered received accounted <<<"$(sample_accounting "$buf" "$cpdb" demo-agent)"
  if [ "${received:-0}" -gt 0 ]; then
    echo "== samples received by the control plane, by metric"
    sqlite3 -column -header "$cpdb" \
      "SELECT device_ip, metric_name, COUNT(*) AS samples, MAX(value) AS last_value FROM received_samples GROUP BY device_ip, metric_name ORDER BY device_ip, metric_name;"
  fi
  if [ -z "$accounted" ]; then
    echo "== accounting: cannot read the buffer or the control plane's store"
    return 0
  fi
  lost=$((committed - accounted))
  echo "== accounting"
  printf '  %-52s %8d\n' "rows the agent committed (its buffer's highest id)" "$committed" \
    "distinct samples the control plane received" "$received" \
    "rows still in the agent's buffer" "$buffered"
  if [ "$lost" -le 0 ]; then
    printf '  %-52s %8d  (nothing lost)\n' "lost" 0
  else
    printf '  %-52s %8d  (committed, yet neither received nor buffered)\n' "lost" "$lost"
  fi
  # The agent's own account, written at its stop once its buffer was closed:
  # vandrel_buffer_rows is the buffered count above.
  if [ -f "$work/textfile/vandrel.prom" ]; then
    echo "== the agent's metrics file at its stop (metrics_file, for node_exporter's textfile collector)"
    grep -v '^#' "$work/textfile/vandrel.prom" | sed 's/^/  /'
  fi
}

# Opens a pipe into a filter that prints each line with prefix $1 and keeps a
# copy in file $2; the pipe's descriptor is left in $REPLY. The filter ignores
# Ctrl-C, so that it still shows the last lines of a stopping process, and
# ends when the pipe closes.
open_filter() {
  local fd
  exec {fd}> >(
    trap '' INT
    exec 3>>"$2"
    while IFS= read -r line; do
      printf '%s\n' "$line" >&3
      printf '%s%s\n' "$1" "$line"
    done
  )
  filter_pids+=($!)
  filter_fds+=("$fd")
  REPLY=$fd
}

echo "== certificates in $work"
make_certs "$work" "vandrel demo CA" server="DNS:localhost,IP:127.0.0.1" \
  client="DNS:localhost,IP:127.0.0.1" botapi="DNS:api.telegram.org"

echo "== network namespaces $ns (agent, control plane, snmpd, Bot API stand-in) and $host_ns (test host $host_ip)"
for n in "$ns" "$host_ns"; do
  made_ns+=("$n")
  ip netns add "$n"
  ip -n "$n" link set lo up
done
ip -n "$ns" link add "vd$$a" type veth peer name "$host_if" netns "$host_ns"
ip -n "$ns" addr add "$agent_ip/30" dev "vd$$a"
ip -n "$ns" link set "vd$$a" up
ip -n "$host_ns" addr add "$host_ip/30" dev "$host_if"
ip -n "$host_ns" link set "$host_if" up
# What programs in the agent's namespace see as /etc/hosts and /etc/ssl.
mkdir -p "/etc/netns/$ns/ssl/certs"
printf '127.0.0.1 localhost\n127.0.0.1 api.telegram.org\n' >"/etc/netns/$ns/hosts"
cp "$work/ca.pem" "/etc/netns/$ns/ssl/certs/ca-certificates.crt"
cp /etc/ssl/openssl.cnf "/etc/netns/$ns/ssl/openssl.cnf"

# snmpd in namespace $1 on $2:161 answering "public" from $3, with the
# configuration lines $4.
demo_snmpd() {
  start_snmpd "$work" "snmpd-$1" "$2:161" "$3" "$1" "${4:-}" ||
    { echo "snmpd in $1 does not answer; see $work/snmpd-$1.log" >&2; exit 1; }
}
demo_snmpd "$ns" 127.0.0.1 127.0.0.1
# The test host is polled over SNMPv3 (authPriv: SHA-256, AES-128).
demo_snmpd "$host_ns" "$host_ip" "$agent_ip" \
  "$(printf 'createUser demo-monitor SHA-256 "demo auth pass" AES "demo priv pass"\nrouser demo-monitor priv')"
echo "== snmpd on udp 127.0.0.1:161 (SNMPv2c) and on the test host $host_ip:161 (SNMPv3 authPriv)"

# The Bot API stand-in prints the method and the message of each request; the
# path also carries the bot token, which it does not show.
open_filter "[bot api] " "$work/botapi.out"
spawn ip netns exec "$ns" /usr/bin/python3 -u "$root/tools/botapi_standin.py" "$work/botapi.pem" \
  "$work/botapi-key.pem" 127.0.0.1 --print >&"$REPLY" 2>&1
wait_for_line "$work/botapi.out" 20 '^listening' || { echo "the Bot API stand-in did not start" >&2; exit 1; }

open_filter "[control plane] " "$work/cp.out"
cp_fd=$REPLY
demo_control_plane() {
  start_control_plane "$cp_bin" "$cp_listen" "$work" "$ns" >&"$cp_fd" 2>&1
  cp_pid=$REPLY
}
demo_control_plane
wait_for_line "$work/cp.out" 20 '^listening' || { echo "the control plane did not start" >&2; exit 1; }

agent_config --tenant demo-tenant --agent demo-agent --host "$(hostname)" --interval 5s \
  --control-plane "$cp_listen" "$work" \
  --device 127.0.0.1 --vendor loopback --community public \
  --device "$host_ip" --vendor "namespace test host" \
  --v3 demo-monitor authPriv SHA-256 "demo auth pass" AES "demo priv pass" \
  --telegram "$bot_token" -1001234567890 \
  --buffer "$work/buffer.db" --metrics-file "$work/textfile/vandrel.prom" >"$work/agent-config.yaml"
mkdir -p "$work/textfile"
set_up_done=true
echo "== agent: polls every 5 s; ships the buffer every 30 s (first after 30 s); alerts through the stand-in"
open_filter "[agent] " "$work/agent.out"
spawn ip netns exec "$ns" "$agent_bin" -config "$work/agent-config.yaml" >&"$REPLY" 2>&1
agent_pid=$REPLY

# ---- the timeline, in seconds since the agent started ----
now_us() { local t=${EPOCHREALTIME/[.,]/}; echo "$((10#$t))"; }
t0=$(now_us)
# Sleeps until $1 seconds after the start; ends the run when its time is up
# first, or when the agent has gone.
at() {
  local target=$1 left
  if [ "$duration" -gt 0 ] && [ "$target" -gt "$duration" ]; then target=$duration; fi
  left=$((target * 1000000 - ($(now_us) - t0)))
  if [ "$left" -gt 0 ]; then
    sleep "$((left / 1000000)).$(printf '%06d' $((left % 1000000)))" &
    sleeper=$!
    wait "$sleeper"
    sleeper=""
  fi
  if [ "$duration" -gt 0 ] && [ "$target" -ge "$duration" ]; then exit 0; fi
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    say "the agent has exited; stopping the demo"
    exit 1
  fi
}
say() { printf '== [t+%ds] %s\n' "$((($(now_us) - t0) / 1000000))" "$*"; }
# Waits until $1 seconds after the start for file $2 to hold more than $4
# lines matching $3.
at_most_until() {
  while [ "$(count_lines "$2" "$3")" -le "$4" ]; do
    [ "$((($(now_us) - t0) / 1000000))" -ge "$1" ] && return 1
    at "$((($(now_us) - t0) / 1000000 + 1))"
  done
}

say "the agent is up; the first sync, with its registration, falls due at t+30s"
at 33
say "taking the test host's link down: its next probe fails and the agent sends a DOWN alert"
ip -n "$host_ns" link set "$host_if" down
at 48
say "bringing the test host's link back up: the agent sends an UP alert"
ip -n "$host_ns" link set "$host_if" up
at 63
say "stopping the control plane for 40 s: the sync at t+90s fails, polling goes on into the buffer"
syncs_before=$(count_lines "$work/agent.out" 'synced buffered samples')
stop_process "$cp_pid"
cp_pid=""
at 103
say "starting the control plane again: the sync at t+120s registers and ships the backlog"
demo_control_plane
at_most_until 130 "$work/agent.out" 'synced buffered samples' "$syncs_before" || true
backlog=$(grep 'synced buffered samples' "$work/agent.out" | sed -n "$((syncs_before + 1))p" |
  sed -n 's/.*count=\([0-9]*\).*/\1/p' || true)
if [ -n "$backlog" ]; then
  say "backlog shipped: $backlog rows had waited in the buffer"
else
  say "no backlog shipped by t+130s; see the agent's lines above"
fi
say "timeline done; the agent polls and ships as usual until the end"

if [ "$duration" -gt 0 ]; then
  at "$duration"
else
  echo "== press Ctrl-C to stop"
  while :; do at "$((($(now_us) - t0) / 1000000 + 3600))"; done
fi
