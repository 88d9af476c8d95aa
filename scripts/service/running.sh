# shellcheck shell=bash
# The service test's checks of the running service: user and capabilities,
# alerts, the proxy setting, samples at the control plane, journal priorities.
# Sourced by scripts/service-test.sh.
declare -g work ns testhost token proxy_password version  # set by service-test.sh and its modules

# ---- running ----
check_start() {
  local status uid set
  echo "== systemctl start vandrel-agent"
  in_ct systemctl start vandrel-agent
  wait_agent "start"
  pid=$(prop MainPID)
  status=$(in_ct cat "/proc/$pid/status")
  uid=$(in_ct id -u vandrel)
  echo "$status" | grep -qE "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" || fail "the agent does not run as vandrel"
  for set in CapEff CapAmb CapPrm; do
    echo "$status" | grep -qE "^$set:\s+0000000000002000$" || fail "$set is not CAP_NET_RAW alone: $(echo "$status" | grep "^$set")"
  done
  pass "runs as vandrel (uid $uid) with CapEff = CapAmb = CAP_NET_RAW"
  wait_for 15 "start line in the journal" journal_has "INFO starting vandrel agent version=${version%%~*}"
  pass "journalctl -u vandrel-agent shows: $(journal | grep -m1 'starting vandrel agent')"
}

# An alert: the test host goes silent, later answers again. Its first probe
# must have seen it up (a first probe never alerts): the cycle's SNMP request
# to it, which fails (no SNMP agent there), follows its ICMP probe.
check_alerts() {
  wait_for 30 "the first cycle's probes of the test host" journal_has "WARN snmp poll failed device=$testhost "
  ip netns exec "$ns" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
  wait_for 30 "DOWN alert at the Bot API stand-in" grep -q "device $testhost is DOWN" "$work/botapi.out"
  ip netns exec "$ns" sysctl -qw net.ipv4.icmp_echo_ignore_all=0
  wait_for 30 "UP alert at the Bot API stand-in" grep -q "device $testhost is UP" "$work/botapi.out"
  grep -qF "/bot$token/sendMessage	application/json	" "$work/botapi.rec" ||
    fail "alert not sent to /bot<token>/sendMessage as JSON"
  grep -qF "sendMessage chat_id=42 text=\"Vandrel: device $testhost is DOWN\"" "$work/botapi.out" ||
    fail "unexpected alert request: $(grep sendMessage "$work/botapi.out" | head -n 1)"
  pass "alerts reached the Bot API stand-in over HTTPS: $(grep -o 'text=.*' "$work/botapi.out" | tr '\n' ' ')"
}

check_proxy_setting() {
  in_ct grep -qzx "https_proxy=http://svc:$proxy_password@127.0.0.1:9" "/proc/$(prop MainPID)/environ" ||
    fail "the agent did not get https_proxy from its EnvironmentFile"
  in_ct systemctl show vandrel-agent | grep -qF "$proxy_password" && fail "systemctl show shows the proxy password"
  journal | grep -qF "$proxy_password" && fail "the journal shows the proxy password"
  pass "proxy setting from an EnvironmentFile: in the agent's environment, not in systemctl show or the journal"
}

check_samples() {
  wait_for 60 "registration in the journal" journal_has "INFO registered with control plane"
  wait_for 30 "ICMP samples at the control plane" has_samples 2
  wait_for 30 "SNMP samples at the control plane" has_samples 1
  pass "registered; $(cp_count 2) ICMP and $(cp_count 1) SNMP samples at the control plane"
}

# The agent's lines as the journal stores them: the plain log format, WARN
# at priority warning, INFO at info. (systemd's own lines about the unit
# are in the same journal; only the agent's log format is counted.)
check_journal_priorities() {
  local agent_line='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ' at_warning at_info
  at_warning=$(in_ct journalctl -u vandrel-agent -p warning --no-pager -o cat)
  at_info=$(in_ct journalctl -u vandrel-agent -p info..info --no-pager -o cat)
  grep -qE "${agent_line}WARN snmp poll failed device=$testhost " <<<"$at_warning" ||
    fail "journalctl -p warning lacks the agent's WARN lines"
  if grep -qE "${agent_line}INFO " <<<"$at_warning"; then fail "journalctl -p warning holds INFO lines"; fi
  grep -qE "${agent_line}INFO starting vandrel agent " <<<"$at_info" || fail "the start line is not at priority info"
  if grep -qE "${agent_line}(WARN|ERROR) " <<<"$at_info"; then fail "WARN or ERROR lines at priority info"; fi
  if journal | grep -qE '^<[0-9]>'; then fail "a priority prefix is part of a stored line"; fi
  pass "journalctl -u vandrel-agent -p warning: $(grep -cE "${agent_line}WARN " <<<"$at_warning") WARN lines, no INFO line; INFO lines at info; no <N> prefix stored"
}
