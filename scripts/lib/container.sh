# shellcheck shell=bash
# A Debian container booted with systemd as PID 1 (systemd-nspawn -b,
# sharing this machine's network) from a copy of a tree with systemd, for
# the agent's package under a real systemd: its tree, the boot, commands run
# in it, the unit's properties and journal, its shutdown and removal. One
# container at a time; its state is here:
ct=""          # the container's tree (new_container)
nspawn_pid=""  # the systemd-nspawn this script started (boot_nspawn)
ct_pid=""      # systemd, PID 1 of the container: nspawn_pid's child
ct_start=""    # and its start time (start_time)
# Sourced through scripts/lib.sh.

# systemd_tree SUITE CACHE: a Debian SUITE tree with systemd to boot,
# CACHE/SUITE-systemd (made once).
systemd_tree() {
  debian_tree "$1" "$2/$1-systemd" "$2/$1-systemd.log" systemd systemd-sysv dbus
}

# new_container TREE NAME: ct is a fresh copy of TREE in
# /var/tmp/vandrel-NAME-ct.XXXXXX, with this machine's resolver.
new_container() {
  ct=$(mktemp -d "/var/tmp/vandrel-$2-ct.XXXXXX")
  cp -a "$1/." "$ct/"
  cp /etc/resolv.conf "$ct/etc/resolv.conf" 2>/dev/null || true
}

# in_ct COMMAND...: runs COMMAND in the running container, as root in a clean
# environment (apt and dpkg unattended); status 125 when the container is
# no longer running.
in_ct() {
  container_running ||
    { echo "${check_prefix:-${0##*/}}: the container is no longer running" >&2; return 125; }
  nsenter -t "$ct_pid" -a /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
# prop PROPERTY: the agent's unit's property; prop_is PROPERTY VALUE.
prop() { in_ct systemctl show -P "$1" vandrel-agent; }
prop_is() { [ "$(prop "$1")" = "$2" ]; }

# container_running: whether ct_pid still names the container's systemd: the
# process found at boot, with the start time it had then, whose parent is
# the systemd-nspawn this script started and which is still that one. Once
# the container has gone its pid may name a process of this machine, which
# nsenter must never enter.
container_running() {
  local stat fields
  [ -n "$ct_pid" ] && process_running "$nspawn_pid" || return 1
  read -r stat 2>/dev/null <"/proc/$ct_pid/stat" || return 1
  read -ra fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] && [ "${fields[1]}" = "$nspawn_pid" ] && [ "${fields[19]}" = "$ct_start" ]
}

# container_up: systemd in the container is up once it says so (degraded
# counts: a unit of the minimal tree may fail); finds ct_pid, its PID 1, the
# child of systemd-nspawn, and ct_start, its start time.
container_up() {
  if [ -z "$ct_pid" ]; then
    process_running "$nspawn_pid" || return 1
    # Not a child that is still systemd-nspawn: while it sets the container
    # up, systemd-nspawn has a fork of its own that ends once the container's
    # PID 1 (its child too) runs; taken for PID 1, it would never be up.
    ct_pid=$(ps -o pid=,comm= --ppid "$nspawn_pid" 2>/dev/null |
             awk '$2 != "systemd-nspawn" { print $1; exit }' || true)
    [ -n "$ct_pid" ] || return 1
    ct_start=$(start_time "$ct_pid") || { ct_pid=""; return 1; }
  fi
  case $(in_ct timeout 30 systemctl is-system-running --wait 2>/dev/null || true) in
    running | degraded) return 0 ;;
  esac
  return 1
}

# boot_nspawn TREE LOG SECONDS: boots TREE (ct, as a rule) with systemd as
# PID 1, its console appended to LOG, and waits until it is up; if it is not
# up within SECONDS, shows systemd-nspawn's state and the console, and fails.
boot_nspawn() {
  mkdir -p /run/systemd/nspawn
  spawn systemd-nspawn -D "$1" --register=no --keep-unit -b --console=pipe >>"$2" 2>&1
  nspawn_pid=$REPLY ct_pid="" ct_start=""
  wait_until "$3" container_up && return 0
  {
    echo "== systemd-nspawn (pid $nspawn_pid) $(process_running "$nspawn_pid" && echo "still runs; its children:" ||
      echo "has ended")"
    ps -o pid=,stat=,comm= --ppid "$nspawn_pid" 2>/dev/null || true
    echo "== the console's last lines"
    tail -n 40 "$2"
  } >&2
  fail "the container did not boot"
}

# stop_container: the container shut down. systemd-nspawn does that on
# SIGTERM (it asks the container's systemd to power off, then waits for
# it): through the process this script started (stop_process), never
# through a pid found inside it.
stop_container() {
  [ -n "$nspawn_pid" ] || return 0
  stop_process "$nspawn_pid"
  nspawn_pid="" ct_pid="" ct_start=""
}

# remove_container [FAILED]: with FAILED (a status other than 0), shows the
# last lines of the agent's unit's journal first, while the container runs;
# then shuts the container down and removes its tree.
remove_container() {
  if [ "${1:-0}" != 0 ] && container_running; then
    echo "== journal of vandrel-agent (last 40 lines)" >&2
    in_ct journalctl -u vandrel-agent --no-pager -n 40 >&2
  fi
  stop_container
  if [ -n "$ct" ]; then remove_tree "$ct"; fi
  ct=""
}
