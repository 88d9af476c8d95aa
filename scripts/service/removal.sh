# shellcheck shell=bash
# The service test's checks of the package's later life: an upgrade that
# restarts the agent, remove, and purge.
# Sourced by scripts/service-test.sh.
declare -g work ct deb  # set by service-test.sh and its modules

# ---- upgrade ----
main_pid_changed() { prop_is ActiveState active && ! prop_is MainPID "$pid" && ! prop_is MainPID 0; }
check_upgrade() {
  echo "== an upgrade (the same package again) restarts the agent"
  wait_agent "running before the upgrade"
  pid=$(prop MainPID)
  in_ct sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --reinstall ./$(basename "$deb")" \
    >"$work/apt-reinstall.log" 2>&1 || { tail -n 30 "$work/apt-reinstall.log" >&2; fail "apt-get install --reinstall"; }
  wait_for 15 "a new agent after the upgrade" main_pid_changed
  wait_agent "the agent after the upgrade"
  [ "$(in_ct systemctl is-enabled vandrel-agent)" = enabled ] || fail "unit not enabled after the upgrade"
  pass "upgrade: restarted (main PID $pid, now $(prop MainPID)), still enabled"
}

# ---- remove, purge ----
check_remove() {
  echo "== apt-get remove, apt-get purge"
  pid=$(prop MainPID)
  in_ct mkdir -p /var/lib/unrelated && echo keep >"$ct/var/lib/unrelated/file"
  in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq vandrel-agent' >"$work/apt-remove.log" 2>&1 ||
    { cat "$work/apt-remove.log" >&2; fail "apt-get remove"; }
  in_ct test ! -e "/proc/$pid" || fail "the agent still runs after remove"
  in_ct test ! -e /usr/bin/vandrel-agent || fail "binary left after remove"
  in_ct test -f /etc/vandrel/agent-config.yaml || fail "remove took the configuration"
  in_ct test -d /var/lib/vandrel || fail "remove took /var/lib/vandrel"
  in_ct getent passwd vandrel >/dev/null || fail "remove took the user"
  pass "remove: stopped, program gone; configuration, buffer and user kept"
}

check_purge() {
  local path
  in_ct sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vandrel-agent' >"$work/apt-purge.log" 2>&1 ||
    { cat "$work/apt-purge.log" >&2; fail "apt-get purge"; }
  for path in /var/lib/vandrel /var/lib/vandrel-agent /etc/vandrel /etc/systemd/system/vandrel-agent.service \
      /etc/systemd/system/multi-user.target.wants/vandrel-agent.service /usr/lib/systemd/system/vandrel-agent.service \
      /usr/lib/sysusers.d/vandrel.conf /usr/share/doc/vandrel-agent /usr/share/man/man8/vandrel-agent.8.gz; do
    in_ct test ! -e "$path" || fail "purge left $path"
  done
  in_ct getent passwd vandrel >/dev/null || fail "purge removed the user"
  in_ct getent group vandrel >/dev/null || fail "purge removed the group"
  in_ct test -f /var/lib/unrelated/file || fail "purge removed an unrelated file"
  in_ct test -d /etc/systemd/system/vandrel-agent.service.d || fail "purge removed the administrator's drop-in"
  # libcurl4 on Debian 12, libcurl4t64 (which provides libcurl4) on Debian 13.
  in_ct sh -c 'ls /usr/lib/*/libcurl.so.4' >/dev/null 2>&1 || fail "purge removed libcurl"
  in_ct getent passwd root >/dev/null || fail "purge touched other users"
  pass "purge: buffer and the configuration directory it made gone; user and group kept; nothing else"
}

# A configuration directory that was there before the package stays.
check_purge_keeps_own_config_dir() {
  in_ct rm -rf /etc/systemd/system/vandrel-agent.service.d
  in_ct mkdir -m 0700 /etc/vandrel && echo mine >"$ct/etc/vandrel/own-file"
  in_ct sh -c "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./$(basename "$deb") && DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vandrel-agent" \
    >"$work/apt-purge-own.log" 2>&1 || { tail -n 30 "$work/apt-purge-own.log" >&2; fail "install and purge over an own /etc/vandrel"; }
  in_ct test -f /etc/vandrel/own-file || fail "purge removed a /etc/vandrel it did not make"
  [ "$(in_ct stat -c '%a %U' /etc/vandrel)" = "700 root" ] || fail "install or purge changed a /etc/vandrel it did not make"
  pass "purge: a /etc/vandrel made before the package kept as it was"
}
