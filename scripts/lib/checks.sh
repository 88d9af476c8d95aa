# shellcheck shell=bash
# A test script's checks: the name its failures carry, a check that fails or
# passes, and bounded waits.
# Sourced through scripts/lib.sh.

check_prefix=""  # the name a failure is reported under (the script's when empty)

# checks_as_root NAME: the script's checks report as NAME (in fail), and
# they need root: without it the script ends here with status 2.
checks_as_root() {
  check_prefix=$1
  [ "$(id -u)" -eq 0 ] || { echo "$check_prefix: needs root" >&2; exit 2; }
}
# fail ends the script with "$check_prefix: FAIL: WHAT" (the script's name
# when check_prefix is empty); pass prints "  ok: WHAT"; wait_for SECONDS
# DESCRIPTION COMMAND... fails with "DESCRIPTION (not within SECONDSs)"
# unless COMMAND succeeds by then.
fail() { echo "${check_prefix:-${0##*/}}: FAIL: $*" >&2; exit 1; }
pass() { echo "  ok: $*"; }
wait_for() {
  local limit=$1 what=$2; shift 2
  wait_until "$limit" "$@" || fail "$what (not within ${limit}s)"
}

# wait_until SECONDS COMMAND...: runs COMMAND, quietly, every quarter of a
# second until it succeeds; fails once it has been tried for SECONDS.
wait_until() {
  local tries=$(($1 * 4)) i
  shift
  for ((i = 0; ; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    [ "$i" -lt "$tries" ] || return 1
    sleep 0.25
  done
}

# wait_for_line FILE SECONDS PATTERN [PID]: waits until FILE holds a line
# matching PATTERN (grep's basic syntax), for SECONDS at most; with PID, gives
# up as soon as that process has ended (process_running).
wait_for_line() {
  local file=$1 tries=$(($2 * 4)) pattern=$3 pid=${4:-} i
  for ((i = 0; ; i++)); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    [ "$i" -lt "$tries" ] || return 1
    if [ -n "$pid" ] && ! process_running "$pid"; then return 1; fi
    sleep 0.25
  done
}
