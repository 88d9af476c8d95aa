#!/usr/bin/env bash
# The Debian package under a real systemd, on either Debian release: builds
# vandrel-agent_VERSION~debNN_ARCH.deb in that release (on this machine when
# it runs that release, else in a Debian tree of it made with debootstrap),
# checks it with that release's lintian, boots a container of that release
# with systemd as PID 1 (systemd-nspawn -b; it shares this machine's
# network), installs the package there with apt-get, and runs the service
# against the reference control plane, Debian's snmpd and an HTTPS stand-in
# for the Telegram Bot API, all on this machine's loopback, plus a test host
# in a network namespace of its own. Checks the user and capabilities,
# samples and alerts, the journal and its priorities, a crash (KILL) and the
# buffer, a clean stop, a stderr reader that goes away, that no system call
# is refused (the test runs the unit's filter in kill mode), a start that
# fails on a broken configuration, restarts in a row, remove and purge.
# Before the first start it runs the agent by hand as the README says (the
# user vandrel with CAP_NET_RAW) and TLS files installed the README's way.
# Each group of checks is a function; the list at the end runs them in order.
#
# Usage (as root): bash scripts/service-test.sh [bookworm|trixie]
#   (or: bash scripts/test.sh service-bookworm | service-trixie; "service" is
#   Debian 12, bookworm). VANDREL_SUITE gives the release when no argument does.
# The Debian trees are made once and kept in build-service/ (a few minutes
# each); later runs copy them. Everything started or mounted is removed on
# exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
checks_as_root service-test
suite=${1:-${VANDREL_SUITE:-bookworm}}
release=$(suite_release "$suite") || { echo "service-test: unknown release $suite (bookworm or trixie)" >&2; exit 2; }

cache=$root/build-service
buildtree=""     # the Debian tree the package is built in, when not this machine
deb=""           # the package, and its version
version=""
upstream_version=""
pristine=$cache/$suite-systemd
work=""          # certificates, logs and the control plane's store
ct=""            # the container's tree
buf=""           # the agent's buffer in it
nspawn_pid=""    # systemd-nspawn
ct_pid=""        # systemd, PID 1 of the container
ct_start=""      # and its start time (start_time)
ns="vdlsvc$$"    # the test host's network namespace
veth="vs$$"
octet=$(($$ % 250 + 1))
testhost=10.214.$octet.2
botapi_addr=127.77.0.1
token="123456:service-test-token"
proxy_password="svc-Pr0xy-pa55"
cp_port=""
snmp_port=""
pid=""           # the agent's main PID, as a check last saw it

# ---- the container and the unit ----
in_ct() {
  container_running || { echo "service-test: the container is no longer running" >&2; return 125; }
  nsenter -t "$ct_pid" -a /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}
prop() { in_ct systemctl show -P "$1" vandrel-agent; }
prop_is() { [ "$(prop "$1")" = "$2" ]; }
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

write_config() {  # extra top-level YAML first (to break it)
  { echo "$1"
    agent_config_head agent-svc service-test 7s "127.0.0.1:$cp_port" /etc/vandrel
    cat <<CONF
devices:
  - ip: $testhost
    snmp_community: public
  - ip: 127.0.0.1
    snmp_community: public
    snmp_port: $snmp_port
alerting:
  telegram:
    enabled: true
    bot_token: "$token"
    chat_id: "42"
buffer:
  path: /var/lib/vandrel/buffer.db
CONF
  } >"$ct/etc/vandrel/agent-config.yaml"
  chmod 0640 "$ct/etc/vandrel/agent-config.yaml"
  in_ct chgrp vandrel /etc/vandrel/agent-config.yaml
}

# ---- tools, package, container ----
install_tools() {
  local need
  mapfile -t need < <(missing_packages debootstrap systemd-container lintian sqlite3 openssl python3 snmpd \
    iproute2 procps util-linux git)
  [ ${#need[@]} -gt 0 ] || return 0
  echo "== installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  # snmpd only for its program: leave its system service off, as setup.sh does.
  if [[ " ${need[*]} " == *" snmpd "* ]]; then
    systemctl disable --now snmpd >/dev/null 2>&1 || systemctl disable snmpd >/dev/null 2>&1 || true
    # Without systemd, the service's own script stops the daemon it started
    # (by its pid file), and no other snmpd.
    if [ -x /etc/init.d/snmpd ]; then /etc/init.d/snmpd stop >/dev/null 2>&1 || true; fi
  fi
}

# The package, built the README's way in the release it is for. The
# reference control plane runs on this machine, so it is built here.
build_package() {
  mkdir -p "$cache"
  # The package is stamped with the time of the last commit wherever it is built.
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
  echo "== building the reference control plane (build-pkg)"
  cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF >/dev/null
  if [ "$(host_release)" = "$release" ]; then
    echo "== building the package for Debian $release here (build-pkg)"
    cmake --build build-pkg -j"$(nproc)" --target agent vandrel-controlplane
    rm -f build-pkg/vandrel-agent_*.deb
    (cd build-pkg && cpack -G DEB >/dev/null)
    deb=$(ls build-pkg/vandrel-agent_*.deb)
  else
    cmake --build build-pkg -j"$(nproc)" --target vandrel-controlplane
    buildtree=$cache/$suite-build
    debian_tree "$suite" "$buildtree" "$cache/$suite-build.log" \
      build-essential cmake pkg-config git file dpkg-dev lintian \
      libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler \
      libsqlite3-dev libyaml-dev libcurl4-openssl-dev libssl-dev || fail "making the Debian $suite build tree"
    echo "== building the package in Debian $release ($buildtree)"
    copy_checkout "$buildtree/root/vandrel"
    in_tree "$buildtree" env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" /bin/sh -c 'cd /root/vandrel &&
        cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANDREL_TESTS=OFF >/dev/null &&
        cmake --build build-pkg -j"$(nproc)" --target agent && cd build-pkg && cpack -G DEB >/dev/null' ||
      fail "building the package in Debian $suite"
    mkdir -p "$cache/$suite-deb"; rm -f "$cache/$suite-deb"/*.deb
    cp "$buildtree"/root/vandrel/build-pkg/vandrel-agent_*.deb "$cache/$suite-deb/"
    deb=$(ls "$cache/$suite-deb"/vandrel-agent_*.deb)
  fi
  version=$(dpkg-deb -f "$deb" Version)
  upstream_version=${version%%~*}
  echo "== $deb"
  dpkg-deb -f "$deb" Depends
  case $version in *"~deb$release") ;; *) fail "package version $version is not marked ~deb$release" ;; esac
}

# lintian of the release the package is built in.
lint() {
  if [ -z "$buildtree" ]; then
    lintian --fail-on error,warning --display-info "$1"
  else
    cp "$1" "$buildtree/root/"
    in_tree "$buildtree" lintian --fail-on error,warning --display-info "/root/$(basename "$1")"
  fi
}
check_lintian() {
  echo "== lintian (Debian $release)"
  lint "$deb" >"$cache/lintian.out" 2>&1 || { cat "$cache/lintian.out" >&2; fail "lintian"; }
  cat "$cache/lintian.out"
  if grep -q 'hardening-' "$cache/lintian.out"; then fail "lintian reports missing hardening"; fi
  pass "lintian of Debian $release: no error or warning, no hardening tag"
}

# Hardened as Debian builds its own programs: what hardening-check looks for.
check_hardening() {
  local unpacked bin dynsyms dynamic headers
  unpacked=$(mktemp -d)
  dpkg-deb -x "$deb" "$unpacked"
  bin=$unpacked/usr/bin/vandrel-agent
  dynsyms=$(readelf --dyn-syms -W "$bin")
  dynamic=$(readelf -d -W "$bin")
  headers=$(readelf -lh -W "$bin")
  rm -rf "$unpacked"
  grep -q 'Type:.*DYN' <<<"$headers" || fail "the agent is not position-independent"
  grep -q 'GNU_RELRO' <<<"$headers" || fail "the agent has no read-only relocations"
  grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "the agent is not bound at start (no BIND_NOW)"
  grep -q '__stack_chk_fail' <<<"$dynsyms" || fail "the agent has no stack protector"
  grep -qE '__[a-z0-9_]+_chk@' <<<"$dynsyms" || fail "the agent calls no fortified function"
  pass "hardened: PIE, RELRO bound at start, stack protector, fortified functions"
}

# A pristine Debian with systemd, made once.
make_systemd_tree() {
  debian_tree "$suite" "$pristine" "$cache/$suite-systemd.log" systemd systemd-sysv dbus ||
    fail "making the Debian $suite tree with systemd"
  echo vandrel-service-test >"$pristine/etc/hostname"
}

# What this run starts, and its removal.
cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  if [ $rc -ne 0 ] && container_running; then
    echo "== journal of vandrel-agent (last 40 lines)" >&2
    in_ct journalctl -u vandrel-agent --no-pager -n 40 >&2
  fi
  # systemd-nspawn shuts its container down on SIGTERM (it asks the
  # container's systemd to power off, then waits for it): the container is
  # stopped through the process this script started, never through a pid
  # found inside it.
  if [ -n "$nspawn_pid" ]; then stop_process "$nspawn_pid"; fi
  stop_started
  ip netns del "$ns" 2>/dev/null
  ip link del "${veth}a" 2>/dev/null
  [ -n "$ct" ] && remove_tree "$ct"
  [ -n "$work" ] && rm -rf "$work"
  if [ $rc -eq 0 ]; then echo "== service test passed"; else echo "== service test FAILED" >&2; fi
  exit $rc
}
clean_up_on_exit() {
  work=$(mktemp -d /tmp/vandrel-service-test.XXXXXX)
  trap cleanup EXIT
  trap 'exit 130' INT TERM
}

# Peers on this machine: the control plane, snmpd, the test host (a network
# namespace behind a veth pair, so that it can be made silent, and an alert
# sent, without touching this machine's loopback) and the Bot API stand-in
# (HTTPS on 127.77.0.1:443, named api.telegram.org in the container's
# /etc/hosts and trusted through its CA bundle).
start_peers() {
  echo "== certificates, control plane, snmpd, test host, Bot API stand-in"
  make_certs "$work" "vandrel service test CA" server="DNS:localhost,IP:127.0.0.1" client="DNS:agent" \
    botapi="DNS:api.telegram.org"
  cp_port=$(free_port tcp)
  start_control_plane build-pkg/controlplane/vandrel-controlplane "127.0.0.1:$cp_port" "$work" >"$work/cp.out" 2>&1
  snmp_port=$(free_port udp)
  start_snmpd "$work" snmpd "127.0.0.1:$snmp_port" 127.0.0.1 || fail "snmpd running (not within 20s)"

  ip netns add "$ns"
  ip link add "${veth}a" type veth peer name "${veth}b"
  ip link set "${veth}b" netns "$ns"
  ip addr add "10.214.$octet.1/30" dev "${veth}a"
  ip link set "${veth}a" up
  ip -n "$ns" addr add "$testhost/30" dev "${veth}b"
  ip -n "$ns" link set "${veth}b" up
  ip -n "$ns" link set lo up

  touch "$work/botapi.rec"
  spawn /usr/bin/python3 -u "$root/tools/botapi_standin.py" "$work/botapi.pem" "$work/botapi-key.pem" \
    "$botapi_addr" --record "$work/botapi.rec" --print >"$work/botapi.out" 2>&1

  wait_for 20 "control plane listening" grep -q "listening on" "$work/cp.out"
  wait_for 20 "Bot API stand-in listening" \
    /usr/bin/python3 -c "import socket; socket.create_connection(('$botapi_addr', 443), 1)"
}

boot_container() {
  echo "== booting Debian $release ($suite) with systemd"
  ct=$(mktemp -d /var/tmp/vandrel-service-ct.XXXXXX)
  buf=$ct/var/lib/vandrel/buffer.db
  cp -a "$pristine/." "$ct/"
  cp /etc/resolv.conf "$ct/etc/resolv.conf" 2>/dev/null || true
  cp "$deb" "$ct/root/"
  printf '%s\tapi.telegram.org\n' "$botapi_addr" >>"$ct/etc/hosts"
  : >"$work/console.log"
  boot_nspawn "$ct" "$work/console.log" 60
}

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
  write_config "tenant_id: tenant-svc"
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
  wait_for 15 "start line in the journal" journal_has "INFO starting vandrel agent version=$upstream_version"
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
  pass "nothing died of SIGSYS across start, polling, registration, drain, alerts, KILL and stop"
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
  write_config "# no tenant_id"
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
  write_config "tenant_id: tenant-svc"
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

install_tools
build_package
check_lintian
check_hardening
make_systemd_tree
clean_up_on_exit
start_peers
boot_container
check_install
check_linked_libraries
check_exposure
configure
check_trial_run
check_start
check_alerts
check_proxy_setting
check_samples
check_journal_priorities
check_crash
check_stop
check_no_sample_lost
check_syscall_filter
check_stderr_reader_gone
check_broken_config
check_restarts
check_upgrade
check_remove
check_purge
check_purge_keeps_own_config_dir
