# shellcheck shell=bash
# A script's own processes. Every process a script starts through spawn (or
# takes on with own_process) is recorded with its start time, and only those
# are ever signalled, and only while the pid still names the process
# recorded (a pid is free for reuse once its process has ended and been
# reaped, and this shell reaps its children as they end): signal_process,
# stop_process one of them, stop_started all that are left. Nothing is looked
# up by name.
# Sourced through scripts/lib.sh.

started_pids=()
declare -gA started_at=()

# start_time PID: the start time of the process PID (clock ticks since boot,
# field 22 of /proc/PID/stat); fails when there is none. The fields are
# counted after the command name, which may hold blanks and parentheses.
start_time() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -ra fields <<<"${stat##*) }"
  [ -n "${fields[19]:-}" ] || return 1
  echo "${fields[19]}"
}

# spawn COMMAND...: starts COMMAND in the background, its standard input
# /dev/null and its output where the call is redirected to; its pid is left
# in REPLY.
spawn() {
  "$@" </dev/null &
  REPLY=$!
  own_process "$REPLY"
}

# own_process PID: a process that one of this script's own started (not a
# child of this shell) joins them, as the process that has PID now.
own_process() {
  started_pids+=("$1")
  started_at[$1]=$(start_time "$1") || started_at[$1]=gone
}

# forget_process PID: a process of this script's own that has been reaped
# otherwise is no longer one to stop (its pid may be reused).
forget_process() {
  local p kept=()
  for p in "${started_pids[@]}"; do [ "$p" = "$1" ] || kept+=("$p"); done
  started_pids=("${kept[@]}")
  unset "started_at[$1]"
}

# same_process PID START: whether PID still names the process that started
# at START (start_time) and it has not ended (a child that has ended stays a
# zombie until it is reaped).
same_process() {
  local stat fields
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  read -ra fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] && [ "${fields[19]:-}" = "$2" ]
}

# process_running PID: whether the process is there and has not ended; for a
# process of this script's own, whether it is still the one started.
# (No bare return here: in a function called from a trap, a bare return
# gives the status of the command before the trap, not the function's.)
process_running() {
  local state=""
  if [ -n "${started_at[$1]:-}" ]; then
    same_process "$1" "${started_at[$1]}"
  else
    read -r _ _ state _ 2>/dev/null <"/proc/$1/stat" || true
    [ -n "$state" ] && [ "$state" != Z ]
  fi
}

process_ended() { ! process_running "$1"; }

# signal_process SIGNAL PID: sends SIGNAL to a process of this script's own
# while it is still the one started; fails, sending nothing, otherwise.
signal_process() {
  [ -n "${started_at[$2]:-}" ] && same_process "$2" "${started_at[$2]}" && kill -"$1" "$2" 2>/dev/null
}

# stop_process PID: SIGTERM to a process of this script's own, SIGKILL if it
# is still the same process after 20 s; reaps it when it is this shell's
# child. Any other PID, or one that no longer names the process started, is
# left alone.
stop_process() {
  local pid=$1 since i
  since=${started_at[$pid]:-}
  [ -n "$since" ] || return 0
  forget_process "$pid"
  if same_process "$pid" "$since" && kill -TERM "$pid" 2>/dev/null; then
    for ((i = 0; i < 200; i++)); do
      same_process "$pid" "$since" || break
      sleep 0.1
    done
    if same_process "$pid" "$since"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || true
}

# stop_started: stops every process of this script's own that is left, the
# last started first.
stop_started() {
  while [ ${#started_pids[@]} -gt 0 ]; do
    stop_process "${started_pids[-1]}"
  done
}
