# shellcheck shell=bash
# The accounting of an agent's samples: what its control plane stored, and
# whether every row the agent committed either arrived or is still buffered.
# Sourced through scripts/lib.sh.

# received_count DB AGENT_ID [TYPE]: the rows the control plane stored from
# AGENT_ID, of one type when given (1 SNMP, 2 ICMP); 0 while its store cannot
# be read.
received_count() {
  sqlite3 -cmd '.timeout 5000' "$1" \
    "SELECT COUNT(*) FROM received_samples WHERE agent_id = '$2'${3:+ AND type = $3}" 2>/dev/null || echo 0
}

# sample_accounting BUFFER CONTROL_PLANE_DB AGENT_ID: read once the agent has
# stopped, four numbers on a line: the rows the agent committed (its buffer's
# highest id), the rows still buffered, the distinct samples the control
# plane received from AGENT_ID, and the distinct samples in the two together.
# Nothing is lost when the last equals the first. Without CONTROL_PLANE_DB
# the control plane has received nothing. Prints nothing when a store cannot
# be read.
#
# A sample is one row of one probe: its device, the second it was taken and
# what was measured, which is the metric name and, for SNMP, the OID. An SNMP
# poll gives several rows that share device and second, and each keeps the
# OID as the device's answer spelled it, with or without a leading dot, so two
# rows of one poll can share a metric name and differ in their OID alone. The
# value also tells apart two probes of one device within one second, unless
# they read the same. Each of these fields reaches the control plane's row
# unchanged (times in whole seconds on both sides), so that a batch sent again
# after a lost acknowledgement counts once.
sample_accounting() {
  local buf=$1 cpdb=$2 agent=$3 key="device_ip, collected_at, metric_name, oid, value"
  local attach="ATTACH '$cpdb' AS cp;" from_cp="cp.received_samples WHERE agent_id = '$agent'"
  [ -f "$buf" ] || return 0
  if [ ! -f "$cpdb" ]; then
    attach=""
    from_cp="main.pending_metrics WHERE 0"
  fi
  sqlite3 -batch -noheader -separator ' ' -cmd '.timeout 5000' "$buf" "$attach
    SELECT (SELECT COALESCE(MAX(seq), 0) FROM main.sqlite_sequence WHERE name = 'pending_metrics'),
      (SELECT COUNT(*) FROM main.pending_metrics),
      (SELECT COUNT(*) FROM (SELECT DISTINCT $key FROM $from_cp)),
      (SELECT COUNT(*) FROM (SELECT $key FROM main.pending_metrics UNION SELECT $key FROM $from_cp))" \
    2>/dev/null || true
}
