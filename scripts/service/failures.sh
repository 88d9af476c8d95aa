# shellcheck shell=bash
# The service test's checks of the service through faults and restarts: a
# crash, a clean stop and the buffer, the system call filter, a stderr reader
# that goes away, a broken configuration, restarts in a row.
# Sourced by scripts/service-test.sh.
declare -g work buf  # set by service-test.sh and its modules

# ---- crash, stop, the buffer ----
check_crash() {
  local synced
  echo "== systemctl kill -s KILL vandrel-agent"
  synced=$(journal | grep -c 'INFO synced buffered samples')
  in_ct systemctl kill -s KILL vandrel-agent
  wait_for 20 "restart after KILL" prop_is NRestarts 1
  wait_agent "restart after KILL"
  [ "$(prop MainPID)" != "$pid" ] || fail "same main PID after KILL"
  wait_for 60 "a drain after the restart" synced_after "$synced"
  pass "restarted (NRestarts=1), drained again"
}

# An operator's habitual HUP: the agent does not catch it and dies of it,
# which systemd counts as a clean end ("Deactivated successfully"); the unit
# restarts it all the same (RestartForceExitStatus=SIGHUP), and it reads its
# configuration anew. Nothing committed is lost (check_no_sample_lost).
check_hup() {
  local synced
  echo "== kill -HUP the agent"
  synced=$(journal | grep -c 'INFO synced buffered samples')
  pid=$(prop MainPID)
  in_ct sh -c 'kill -HUP "$1"' sh "$pid"  # the shell's kill: the tree has no /bin/kill
  wait_for 20 "restart after HUP" prop_is NRestarts 2
  wait_agent "restart after HUP"
  [ "$(prop MainPID)" != "$pid" ] || fail "same main PID after HUP"
  wait_for 60 "a drain after the restart" synced_after "$synced"
  pass "HUP: restarted (NRestarts=2), drained again"
}

check_stop() {
  echo "== systemctl stop vandrel-agent"
  in_ct systemctl stop vandrel-agent
  in_ct systemctl status vandrel-agent --no-pager >"$work/status.txt" 2>&1 || true
  grep -q "status=0/SUCCESS" "$work/status.txt" || { cat "$work/status.txt" >&2; fail "stop did not end with status=0/SUCCESS"; }
  wait_for 10 "stop line in the journal" journal_has "INFO vandrel agent stopped"
  pass "stopped: status=0/SUCCESS"
}

# Read only now that the agent is stopped: every committed row either
# arrived at the control plane or is still buffered.
check_no_sample_lost() {
  local highest pending accounted
  read -r highest pending _ accounted <<<"$(sample_accounting "$buf" "$work/cp.db" agent-svc)"
  [ -n "$accounted" ] || fail "cannot read the buffer or the control plane's store"
  [ "$accounted" -eq "$highest" ] ||
    fail "buffer committed $highest samples, control plane and buffer account for $accounted"
  pass "no committed sample lost: $highest committed = $((accounted - pending)) distinct at the control plane + $pending buffered"
}

check_syscall_filter() {
  if journal | grep -qE 'status=31/SYS|SIGSYS'; then fail "a process died of SIGSYS"; fi
  [ "$(journal | grep -c 'status=9/KILL')" -le 1 ] || fail "more than the one KILL"
  pass "nothing died of SIGSYS across start, polling, registration, drain, alerts, KILL, HUP and stop"
}

# ---- a stderr reader that goes away ----
# The reader takes one byte (of the start line) and leaves.
reader_gone() { in_ct test -s /run/vandrel-stderr-reader.pid && ! in_ct test -e "/proc/$(in_ct cat /run/vandrel-stderr-reader.pid)"; }
# The agent writes to the pipe in every cycle: the SNMP request to the test
# host fails (nothing listens there) between the cycle's probes of the test
# host and of 127.0.0.1. Two ICMP samples of 127.0.0.1 taken after the reader
# left (buffered or already shipped) have such a write between them.
icmp_lo_since() {  # distinct seconds of ICMP samples of 127.0.0.1 after $1
  sqlite3 -cmd ".timeout 5000" "$work/cp.db" "ATTACH 'file:$buf?mode=ro' AS buf;
    SELECT COUNT(DISTINCT collected_at) FROM (
      SELECT collected_at FROM received_samples WHERE device_ip = '127.0.0.1' AND type = 2 AND collected_at > $1
      UNION SELECT collected_at FROM buf.pending_metrics WHERE device_ip = '127.0.0.1' AND metric_type = 2 AND collected_at > $1)" \
    2>/dev/null || echo 0
}
two_cycles_written() { [ "$(icmp_lo_since "$1")" -ge 2 ]; }  # since $1
check_stderr_reader_gone() {
  local gone_at
  echo "== stderr to a pipe whose reader goes away"
  in_ct mkfifo -m 0600 /run/vandrel-stderr
  in_ct sh -c 'nohup sh -c "echo \$\$ >/run/vandrel-stderr-reader.pid; exec head -c 1 /run/vandrel-stderr >/dev/null" >/dev/null 2>&1 &'
  printf '[Service]\nStandardError=file:/run/vandrel-stderr\nIgnoreSIGPIPE=no\n' |
    in_ct tee /etc/systemd/system/vandrel-agent.service.d/60-test-pipe.conf >/dev/null
  in_ct systemctl daemon-reload
  in_ct systemctl start vandrel-agent
  wait_agent "start with its stderr on the pipe"
  pid=$(prop MainPID)
  wait_for 15 "the stderr reader gone" reader_gone
  gone_at=$(date +%s)
  wait_for 30 "two cycles polled after the reader left" two_cycles_written "$gone_at"
  if ! prop_is ActiveState active || ! prop_is MainPID "$pid"; then
    fail "the agent did not survive its stderr reader going away ($(prop ExecMainStatus))"
  fi
  in_ct systemctl stop vandrel-agent
  [ "$(prop ExecMainStatus)" = 0 ] || fail "stop after the reader left: status $(prop ExecMainStatus)"
  in_ct rm -f /etc/systemd/system/vandrel-agent.service.d/60-test-pipe.conf /run/vandrel-stderr \
    /run/vandrel-stderr-reader.pid
  in_ct systemctl daemon-reload
  pass "kept running after its stderr reader went away"
}

# ---- a broken configuration ----
check_broken_config() {
  echo "== a broken configuration"
  in_ct systemctl reset-failed vandrel-agent 2>/dev/null || true
  write_config ""  # no tenant_id
  # The agent ends before READY=1, so the start job itself fails.
  if in_ct systemctl start vandrel-agent 2>"$work/start.err"; then
    fail "systemctl start succeeded with a configuration that cannot be loaded"
  fi
  # A restart to come would show now as "activating (auto-restart)": the
  # unit enters that state, instead of "failed", the moment the agent ends.
  [ "$(prop ActiveState)/$(prop SubState)" = failed/failed ] ||
    fail "not failed after the failed start: $(prop ActiveState)/$(prop SubState)"
  [ "$(prop NRestarts)" = 0 ] || fail "restarted $(prop NRestarts) times on a broken configuration"
  [ "$(prop ExecMainStatus)" = 1 ] || fail "exit status $(prop ExecMainStatus), not 1"
  wait_for 10 "loading config line in the journal" \
    journal_has 'ERROR loading config error="config: tenant_id is required"'
  in_ct journalctl -u vandrel-agent -p err --no-pager -o cat | grep -qF 'ERROR loading config' ||
    fail "the ERROR line is not at priority err"
  pass "systemctl start failed at once: $(head -n 1 "$work/start.err")"
  pass "failed with status 1 and no restart; the ERROR line at priority err"
}

# ---- an administrator's restarts ----
# Fixed, then restarted over and over while editing: the start limit must
# not stop the agent. Each restart returns once the new agent is ready.
check_restarts() {
  local restarts_from restarts_took i
  echo "== seven systemctl restart in a row"
  write_config tenant-svc
  restarts_from=$(date +%s)
  for i in 1 2 3 4 5 6 7; do
    in_ct systemctl restart vandrel-agent 2>"$work/restart.err" ||
      fail "restart $i of 7 failed ($(prop Result)): $(cat "$work/restart.err")"
  done
  restarts_took=$(($(date +%s) - restarts_from))
  [ "$(prop ActiveState)/$(prop SubState)" = active/running ] ||
    fail "not running after seven restarts: $(prop ActiveState)/$(prop SubState) ($(prop Result))"
  wait_agent "after seven restarts"
  pass "seven systemctl restart in a row (${restarts_took} s): running, result $(prop Result)"
}
