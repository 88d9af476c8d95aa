# shellcheck shell=bash
# The service test's checks of the agent's own health under systemd: the
# status line in systemctl status, the metrics file in node_exporter's
# textfile folder (written through the README's drop-in), and the watchdog
# restarting an agent that stopped pinging, with no sample lost.
# Sourced by scripts/service-test.sh, whose variables it uses.
declare -g ct buf  # set by service-test.sh and its modules

textfile_dir=/var/lib/prometheus/node-exporter
metrics_file=$textfile_dir/vandrel.prom

# The README's set-up for node_exporter's textfile folder: the folder
# writable by the user vandrel (an ACL where setfacl is at hand, else the
# group), and the unit's drop-in that opens it in its read-only file system.
set_up_textfile_dir() {
  in_ct install -d -m 0755 "$textfile_dir"
  if in_ct sh -c 'command -v setfacl' >/dev/null 2>&1; then
    in_ct setfacl -m u:vandrel:rwx "$textfile_dir"
  else
    in_ct chgrp vandrel "$textfile_dir"
    in_ct chmod 0775 "$textfile_dir"
  fi
  printf '[Service]\nReadWritePaths=%s\n' "$textfile_dir" |
    in_ct tee /etc/systemd/system/vandrel-agent.service.d/70-textfile.conf >/dev/null
  in_ct systemctl daemon-reload
}

# The value of series $2 in the metrics file $1 (a path on this machine), as
# the Prometheus Python client's parser reads it; fails on a file it refuses.
prom_value() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        if s.name == sys.argv[2] and not s.labels:
            print(int(s.value) if s.value == int(s.value) else s.value)
PY
}

status_line() {
  in_ct systemctl status vandrel-agent --no-pager 2>/dev/null | sed -n 's/^ *Status: "\(.*\)"$/\1/p'
}
status_after_sync() {
  status_line | grep -qE '^2 devices \([0-9]+ down\), [0-9,]+ samples? buffered( \(oldest [0-9]+ (s|min)\))?, last sync [0-9]+ (s|min) ago$'
}
shipped_in_file() { [ "$(prom_value "$ct$metrics_file" vandrel_samples_shipped_total 2>/dev/null)" -gt 0 ] 2>/dev/null; }

check_status_and_metrics_file() {
  local mode others
  echo "== systemctl status and the metrics file"
  wait_for 40 "a status line with a sync in systemctl status" status_after_sync
  pass "systemctl status shows Status: \"$(status_line)\""
  wait_for 40 "shipped samples in $metrics_file" shipped_in_file
  mode=$(in_ct stat -c %a "$metrics_file")
  [ "$mode" = 644 ] || fail "$metrics_file has mode $mode, not 644"
  others=$(in_ct find "$textfile_dir" -mindepth 1 ! -name vandrel.prom -name '*.prom')
  [ -z "$others" ] || fail "other *.prom files in $textfile_dir: $others"
  pass "$metrics_file (mode 644, parsed by the Prometheus client): $(prom_value "$ct$metrics_file" vandrel_poll_cycles_total) cycles, $(prom_value "$ct$metrics_file" vandrel_samples_shipped_total) samples shipped, $(prom_value "$ct$metrics_file" vandrel_buffer_rows) buffered"
}

# SIGSTOP (sent by systemctl kill: the container has no kill program)
# freezes the whole agent, its pinging thread included: systemd ends
# it at the watchdog's timeout and starts it again; the buffer keeps what was
# committed, and the new agent ships it (check_no_sample_lost accounts for
# every row at the end).
check_watchdog_restart() {
  local restarts synced stopped_at took
  echo "== the watchdog: an agent that stops pinging is restarted"
  [ "$(prop WatchdogUSec)" = 30s ] || fail "WatchdogUSec is $(prop WatchdogUSec), not 30s"
  pid=$(prop MainPID)
  restarts=$(prop NRestarts)
  synced=$(journal | grep -c 'INFO synced buffered samples')
  stopped_at=$(date +%s)
  in_ct systemctl kill -s STOP --kill-whom=main vandrel-agent
  wait_for 60 "a watchdog timeout in the journal" journal_has "Watchdog timeout"
  took=$(($(date +%s) - stopped_at))
  wait_for 30 "restart after the watchdog timeout" prop_is NRestarts "$((restarts + 1))"
  wait_agent "restart after the watchdog timeout"
  [ "$(prop MainPID)" != "$pid" ] || fail "same main PID after the watchdog timeout"
  wait_for 60 "a drain after the restart" synced_after "$synced"
  pass "frozen agent: watchdog timeout after ${took} s, restarted (NRestarts=$(prop NRestarts)), drained again"
}

# Read once the agent has stopped: the file it wrote after closing its
# buffer holds exactly the buffer's rows and oldest sample.
check_final_metrics_file() {
  local rows oldest file_rows file_oldest
  rows=$(sqlite3 -readonly "$buf" 'SELECT COUNT(*) FROM pending_metrics')
  oldest=$(sqlite3 -readonly "$buf" 'SELECT COALESCE((SELECT collected_at FROM pending_metrics ORDER BY id LIMIT 1), 0)')
  file_rows=$(prom_value "$ct$metrics_file" vandrel_buffer_rows)
  file_oldest=$(prom_value "$ct$metrics_file" vandrel_buffer_oldest_sample_timestamp_seconds)
  [ "$file_rows" = "$rows" ] || fail "metrics file: $file_rows rows buffered, the buffer holds $rows"
  [ "$file_oldest" = "$oldest" ] || fail "metrics file: oldest $file_oldest, the buffer's oldest $oldest"
  pass "metrics file at the stop agrees with the buffer: $rows rows, oldest at $oldest"
}
