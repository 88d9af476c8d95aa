# shellcheck shell=bash
# The service test's checks of the installed package before its first start:
# what apt-get install leaves, the libraries the agent links, the unit's
# exposure, the configuration, and a trial run by hand.
# Sourced by scripts/service-test.sh.
# set by service-test.sh, its modules and scripts/lib/container.sh:
declare -g work ct ct_pid deb proxy_password

# ---- installed ----
check_install() {
  echo "== apt-get install ./$(basename "$deb")"
  in_ct sh -c "cd /root && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./$(basename "$deb")" \
    >"$work/apt-install.log" 2>&1 || { tail -n 30 "$work/apt-install.log" >&2; fail "apt-get install"; }
  in_ct getent passwd vandrel >/dev/null || fail "no user vandrel after install"
  [ "$(in_ct systemctl is-enabled vandrel-agent)" = enabled ] || fail "unit not enabled on install"
  [ "$(prop ActiveState)" = inactive ] || fail "the service runs without a configuration"
  [ "$(prop ConditionResult)" = no ] || fail "the start without a configuration was not skipped by its condition"
  [ "$(in_ct stat -c '%a %U %G' /etc/vandrel)" = "750 root vandrel" ] || fail "/etc/vandrel not 0750 root:vandrel"
  in_ct test -f /usr/share/man/man8/vandrel-agent.8.gz || fail "no man page"
  in_ct test -f /usr/share/doc/vandrel-agent/examples/agent-config.yaml || fail "no example configuration"
  in_ct grep -qx "ExecStart=/usr/bin/vandrel-agent -config /etc/vandrel/agent-config.yaml" \
    /usr/lib/systemd/system/vandrel-agent.service || fail "the unit does not start /usr/bin/vandrel-agent"
  pass "installed: user vandrel, unit enabled, not started without /etc/vandrel/agent-config.yaml"
}

# libcurl and libyaml are opened at run time, so the loader maps neither at start.
check_linked_libraries() {
  local linked
  linked=$(in_ct ldd /usr/bin/vandrel-agent) || fail "ldd /usr/bin/vandrel-agent failed"
  if grep -qE 'libcurl|libyaml' <<<"$linked"; then fail "the agent links libcurl or libyaml: $linked"; fi
  pass "ldd /usr/bin/vandrel-agent lists neither libcurl nor libyaml"
}

check_exposure() {
  local exposure
  exposure=$(in_ct systemd-analyze security --offline=true /usr/lib/systemd/system/vandrel-agent.service 2>&1 |
    sed -n 's/.*Overall exposure level for vandrel-agent.service: \([0-9.]*\).*/\1/p')
  [ -n "$exposure" ] || fail "systemd-analyze security gave no rating"
  awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure > 2.0"
  pass "systemd-analyze security --offline=true: $exposure"
}

# Kill mode: a system call outside the filter ends the agent with SIGSYS,
# instead of the shipped EPERM, so that none can go unnoticed here. Then the
# configuration: the TLS files as the README installs them (one command,
# root:vandrel 0640), the test CA trusted for the Bot API stand-in, and a
# proxy setting as the README has it: an EnvironmentFile of mode 0640
# root:vandrel named in a drop-in. Both destinations go direct (loopback, and
# no_proxy), so nothing listens on the proxy's port; its password must show
# neither in systemctl show nor in the journal.
configure() {
  local ca_bundle=$ct/etc/ssl/certs/ca-certificates.crt
  in_ct mkdir -p /etc/systemd/system/vandrel-agent.service.d
  printf '[Service]\nSystemCallErrorNumber=kill\n' | in_ct tee /etc/systemd/system/vandrel-agent.service.d/50-test-kill.conf >/dev/null
  in_ct systemctl daemon-reload

  mkdir -p "$ct/root/tls"
  cp "$work/ca.pem" "$work/client.pem" "$work/client-key.pem" "$ct/root/tls/"
  in_ct install -m 0640 -o root -g vandrel /root/tls/ca.pem /root/tls/client.pem /root/tls/client-key.pem /etc/vandrel/
  mkdir -p "$(dirname "$ca_bundle")"
  cat "$work/ca.pem" >>"$ca_bundle"
  set_up_textfile_dir
  write_config tenant-svc
  printf 'https_proxy=http://svc:%s@127.0.0.1:9\nno_proxy=api.telegram.org\n' "$proxy_password" \
    >"$ct/etc/vandrel/proxy.env"
  chmod 0640 "$ct/etc/vandrel/proxy.env"
  in_ct chgrp vandrel /etc/vandrel/proxy.env
  printf '[Service]\nEnvironmentFile=/etc/vandrel/proxy.env\n' |
    in_ct tee /etc/systemd/system/vandrel-agent.service.d/60-proxy.conf >/dev/null
  in_ct systemctl daemon-reload
}

# ---- a trial run by hand ----
# The README's trial before the first start: the agent as the user vandrel
# with CAP_NET_RAW alone, in the state directory that the service will use,
# with standard error on a file. It must register (which reads the client
# key as the service would), write its log without a journal priority, stop
# on SIGINT with status 0 and leave a buffer that the service can take over.
trial_has() { grep -qF -- "$1" "$work/trial.err"; }
check_trial_run() {
  local trial trial_status=0
  echo "== a trial run by hand (setpriv as vandrel)"
  in_ct install -d -m 0750 -o vandrel -g vandrel /var/lib/vandrel
  container_running || fail "the container is no longer running"
  spawn nsenter -t "$ct_pid" -a /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c \
    'echo $$ >/run/vandrel-trial.pid; cd /var/lib/vandrel && umask 077 &&
     exec setpriv --reuid=vandrel --regid=vandrel --init-groups --inh-caps=+net_raw --ambient-caps=+net_raw \
       /usr/bin/vandrel-agent -config /etc/vandrel/agent-config.yaml' 2>"$work/trial.err"
  trial=$REPLY
  wait_for 60 "the trial run registered with the control plane" trial_has "INFO registered with control plane"
  in_ct sh -c 'kill -INT "$(cat /run/vandrel-trial.pid)"'
  wait "$trial" || trial_status=$?
  forget_process "$trial"
  in_ct rm -f /run/vandrel-trial.pid
  [ "$trial_status" = 0 ] || { cat "$work/trial.err" >&2; fail "the trial run ended with status $trial_status"; }
  if grep -qi "permission denied" "$work/trial.err"; then cat "$work/trial.err" >&2; fail "the trial run met a permission error"; fi
  tail -n 1 "$work/trial.err" | grep -qE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} INFO vandrel agent stopped$' ||
    { cat "$work/trial.err" >&2; fail "the trial run's last line is not the plain stop line"; }
  grep -qvE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} (INFO|WARN|ERROR) ' "$work/trial.err" &&
    { cat "$work/trial.err" >&2; fail "a line of the trial run is not in the plain log format"; }
  [ "$(in_ct stat -c '%U %G %a' /var/lib/vandrel/buffer.db)" = "vandrel vandrel 600" ] ||
    fail "the trial's buffer is not vandrel's: $(in_ct stat -c '%U %G %a' /var/lib/vandrel/buffer.db)"
  pass "trial run by hand as vandrel: registered, no permission error, plain log lines, stopped with 0, buffer vandrel's"
}
