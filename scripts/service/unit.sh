# shellcheck shell=bash
# The service test's view of the container and the unit in it: commands run
# in the container, the unit's properties, its journal, the samples at the
# control plane, and the agent's configuration.
# Sourced by scripts/service-test.sh; in_ct, prop and prop_is come from
# scripts/lib/container.sh.
declare -g ct work cp_port snmp_port testhost token  # set by service-test.sh and its modules

# ---- the unit ----
journal() { in_ct journalctl -u vandrel-agent --no-pager -o cat; }
journal_has() { journal | grep -qF -- "$1"; }
synced_after() { [ "$(journal | grep -c 'INFO synced buffered samples')" -gt "$1" ]; }
cp_count() {  # samples at the control plane, optionally of one type (1 SNMP, 2 ICMP)
  received_count "$work/cp.db" agent-svc "${1:-}"
}
has_samples() { [ "$(cp_count "$1")" -gt 0 ]; }

# The unit's main process is systemd's own child until it has set up the
# sandbox, dropped to the user and run the agent. With Type=notify the unit
# becomes active only once the agent has reported READY=1; the process is
# the agent once it carries the agent's name (checked as well, so that the
# wait holds whatever the unit's type).
agent_execd() {
  local main
  main=$(prop MainPID)
  [ -n "$main" ] && [ "$main" != 0 ] &&
    in_ct grep -qx $'Name:\tvandrel-agent' "/proc/$main/status"
}
wait_agent() {  # DESCRIPTION: the unit active and its main process the agent
  wait_for 15 "$1 (service active)" prop_is ActiveState active
  wait_for 15 "$1 (the agent running as the main process)" agent_execd
}

write_config() {  # TENANT_ID (empty: none, to break it)
  agent_config --tenant "$1" --agent agent-svc --host service-test --interval 7s \
    --control-plane "127.0.0.1:$cp_port" /etc/vandrel \
    --device "$testhost" --community public \
    --device 127.0.0.1 --community public --port "$snmp_port" \
    --telegram "$token" 42 --buffer /var/lib/vandrel/buffer.db \
    --metrics-file /var/lib/prometheus/node-exporter/vandrel.prom >"$ct/etc/vandrel/agent-config.yaml"
  chmod 0640 "$ct/etc/vandrel/agent-config.yaml"
  in_ct chgrp vandrel /etc/vandrel/agent-config.yaml
}
