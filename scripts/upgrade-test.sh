#!/usr/bin/env bash
# Upgrades of the agent from its APT repository, under systemd, losing
# nothing: in a Debian 12 container booted with systemd (systemd-nspawn -b,
# sharing this machine's network), the repository that scripts/repo.sh lays
# out (with a throwaway key) is served on loopback and added the way the
# README says, and the agent goes through
#   1. install of version A (one below the project's), started against a
#      control plane that is down, disabled by the administrator, with a
#      drop-in of the administrator's: a backlog builds in the buffer;
#   2. version B published, apt-get upgrade: one restart, the buffer, the
#      disable and the drop-in kept; the control plane started: every row
#      committed before, during and after arrives;
#   3. a downgrade to A over the same buffer, and the upgrade back to B;
#   4. the release upgrade: sources to trixie, apt-get full-upgrade, a
#      reboot: the Debian 13 build under systemd 257 drains what Debian 12's
#      wrote (SQLite 3.40 to 3.46), and a buffer Debian 13's agent wrote is
#      drained by the Debian 12 build (3.46 to 3.40);
#   5. apt-get remove and a reinstall carrying on with the same buffer.
# The time without samples across each upgrade is reported.
# Version B's packages are those the service stages built when they are
# current (build-pkg/, build-service/trixie-deb/); version A is built here
# with -DVANDREL_VERSION (build-upgrade-a/).
# Usage (as root, on Debian 12): bash scripts/upgrade-test.sh
#   VANDREL_DEB13=FILE takes that package as version B for Debian 13 (while
#   working on this script: a Debian 13 build takes minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
checks_as_root upgrade-test
[ "$(host_release)" = 12 ] || { echo "upgrade-test: runs on Debian 12 (it builds the Debian 12 packages here)" >&2; exit 2; }

cache=$root/build-service
pristine=$cache/bookworm-systemd
agent="agent-upg"
snmp_port="" work="" buf="" cp_pid="" cp_port="" repo_url="" repo_fpr=""  # the container: ct (scripts/lib/container.sh)
ver_a="" ver_b="" deb_a12="" deb_b12="" deb_b13=""
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)

installed_version() { in_ct dpkg-query -W -f='${Version}' vandrel-agent 2>/dev/null; }
start_lines() { in_ct journalctl -u vandrel-agent --no-pager -o cat ${1:+--after-cursor="$1"} | grep -c 'INFO starting vandrel agent' || true; }
cursor() { in_ct journalctl -u vandrel-agent -n 0 --show-cursor --no-pager | sed -n 's/^-- cursor: //p'; }
highest_id() { sqlite3 -cmd '.timeout 5000' "file:$1?mode=ro" "SELECT COALESCE(MAX(seq), 0) FROM sqlite_sequence WHERE name = 'pending_metrics'" 2>/dev/null || echo 0; }
ids_beyond() { [ "$(highest_id "$buf")" -ge "$1" ]; }

# ---- packages ----
install_tools() {
  install_missing debootstrap systemd-container apt-utils gpg gpgv lintian binutils sqlite3 openssl python3 \
    snmpd iproute2 procps util-linux git || fail "installing the tools"
}

# A built package of this commit: its files carry the commit's time, and
# the work tree has no change to tracked files.
current_package() {  # DEB VERSION
  local first
  [ -f "$1" ] && [ "$(dpkg-deb -f "$1" Version)" = "$2" ] || return 1
  [ -z "$(git status --porcelain --untracked-files=no)" ] || return 1
  first=$(dpkg-deb --fsys-tarfile "$1" | TZ=UTC tar -tv --full-time | awk 'NR == 1 {print $4 " " $5}')
  [ "$first" = "$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')" ]
}

deb_here() {  # BUILD_DIR [CMAKE_ARGS...]: this machine's package, built in BUILD_DIR
  local dir=$1 deb; shift
  deb=$(build_deb -q "$dir" "$@") &&
    cmake --build "$dir" -j"$(nproc)" --target vandrel-controlplane >/dev/null &&
    echo "$deb"
}

build_packages() {
  local t0=$SECONDS t1 tree
  echo "== packages: version B (the project's) for Debian 12 (build-pkg)"
  deb_b12=$(deb_here build-pkg)
  echo "   $((SECONDS - t0)) s"
  ver_b=$(dpkg-deb -f "$deb_b12" Version); ver_b=${ver_b%~deb12}
  ver_a=$(awk -F. -v OFS=. '{ if ($3 > 0) $3--; else if ($2 > 0) { $2--; $3 = 0 } else { $1--; $2 = 0; $3 = 0 } print }' <<<"$ver_b")
  echo "== packages: version A ($ver_a) for Debian 12 (build-upgrade-a)"
  t1=$SECONDS
  deb_a12=$(deb_here build-upgrade-a -DVANDREL_VERSION="$ver_a")
  echo "   $((SECONDS - t1)) s"
  t1=$SECONDS
  [ "$(dpkg-deb -f "$deb_a12" Version)" = "$ver_a~deb12" ] || fail "version A built as $(dpkg-deb -f "$deb_a12" Version)"
  deb_b13=${VANDREL_DEB13:-$(ls "$cache"/trixie-deb/vandrel-agent_"$ver_b"~deb13_*.deb 2>/dev/null | head -n 1 || true)}
  if [ -n "${VANDREL_DEB13:-}" ]; then
    [ "$(dpkg-deb -f "$deb_b13" Version)" = "$ver_b~deb13" ] || fail "VANDREL_DEB13=$deb_b13 is not version $ver_b~deb13"
    echo "== packages: version B for Debian 13: $deb_b13 (VANDREL_DEB13)"
  elif [ -n "$deb_b13" ] && current_package "$deb_b13" "$ver_b~deb13"; then
    echo "== packages: version B for Debian 13: the service stage's $deb_b13"
  else
    echo "== packages: version B for Debian 13, built in a Debian 13 tree"
    deb_b13=$(deb_in_tree trixie "$cache") || fail "building the package in Debian 13"
    echo "   $((SECONDS - t1)) s"
  fi
  dpkg --compare-versions "$ver_a~deb12" lt "$ver_b~deb12" &&
    dpkg --compare-versions "$ver_b~deb12" lt "$ver_b~deb13" &&
    dpkg --compare-versions "$ver_a~deb13" lt "$ver_b~deb12" ||
    fail "package versions do not order A~deb12 < A~deb13 < B~deb12 < B~deb13"
  pass "packages $ver_a~deb12, $ver_b~deb12, $ver_b~deb13 ($((SECONDS - t0)) s); versions order as apt needs"
}

# Each package checked by lintian of its release, and its hardening.
check_packages() {
  echo "== lintian and hardening of the three packages"
  check_package "$deb_a12"
  check_package "$deb_b12"
  build_tree trixie "$cache" || fail "making the Debian 13 build tree"
  check_package "$deb_b13" "$cache/trixie-build"
}

# ---- the repository ----
# The repository's key: made for this run, kept for its publications, as
# an operator keeps theirs (scripts/repo.sh --key-file, mode 0600); its
# fingerprint is what the README's lines check the published key against.
make_repo_key() {
  local home=$work/gnupg
  mkdir -m 0700 "$home"
  gpg --homedir "$home" --batch --quiet --pinentry-mode loopback --passphrase '' \
    --quick-generate-key "vandrel upgrade test repository <upgrade-test@vandrel.invalid>" ed25519 sign 1d 2>/dev/null &&
    (umask 077 && gpg --homedir "$home" --batch --quiet --pinentry-mode loopback --passphrase '' --armor \
      --export-secret-keys >"$work/repo-key.asc") || fail "making the repository's key"
  repo_fpr=$(gpg --homedir "$home" --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '$1 == "fpr" {print $10; exit}')
  gpgconf --homedir "$home" --kill all 2>/dev/null || true
}
publish() {  # DEB...: into the repository, signed with the run's key
  bash scripts/repo.sh --key-file "$work/repo-key.asc" "$work/repo" "$@" >"$work/repo.log" 2>&1 || { cat "$work/repo.log" >&2; fail "scripts/repo.sh"; }
  [ "$(tail -n 1 "$work/repo.log")" = "repo: signed by the key with fingerprint $repo_fpr" ] ||
    fail "scripts/repo.sh: $(tail -n 1 "$work/repo.log")"
}
# Over https, as an operator serves it, with the run's CA (the container
# trusts it for apt and curl, below).
serve_repo() {
  local port
  port=$(free_port tcp)
  mkdir -p "$work/repo"
  spawn /usr/bin/python3 tools/https_files.py "$work/repo" "$port" "$work/server.pem" "$work/server-key.pem" \
    2>"$work/https.log"
  repo_url=https://127.0.0.1:$port
  wait_for 20 "the repository served on $repo_url" /usr/bin/python3 -c \
    "import socket; socket.create_connection(('127.0.0.1', $port), 1)"
}

# ---- the container ----
cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  remove_container "$rc"
  stop_started
  [ -n "$work" ] && rm -rf "$work"
  if [ $rc -eq 0 ]; then echo "== upgrade test passed"; else echo "== upgrade test FAILED" >&2; fi
  exit $rc
}

boot_container() { boot_nspawn "$ct" "$work/console.log" 90; }

# ---- the agent's peers ----
start_cp() {
  start_control_plane build-pkg/controlplane/vandrel-controlplane "127.0.0.1:$cp_port" "$work" >>"$work/cp.out" 2>&1
  cp_pid=$REPLY
  wait_for 20 "control plane listening" sh -c "[ \$(grep -c 'listening on' '$work/cp.out') -ge $1 ]"
}
stop_cp() { stop_process "$cp_pid"; cp_pid=""; }
cp_starts=0
cp_up() { cp_starts=$((cp_starts + 1)); start_cp "$cp_starts"; }

# The agent's configuration: 127.0.0.1 every second, answered by Debian's
# snmpd on this machine, the control plane on this machine's loopback.
configure_agent() {
  mkdir -p "$ct/root/tls"
  cp "$work/ca.pem" "$work/client.pem" "$work/client-key.pem" "$ct/root/tls/"
  in_ct install -m 0640 -o root -g vandrel /root/tls/ca.pem /root/tls/client.pem /root/tls/client-key.pem /etc/vandrel/
  agent_config --tenant tenant-upg --agent "$agent" --host upgrade-test --interval 1s \
    --control-plane "127.0.0.1:$cp_port" /etc/vandrel \
    --device 127.0.0.1 --community public --port "$snmp_port" \
    --buffer /var/lib/vandrel/buffer.db >"$work/agent-config.yaml"
  cp "$work/agent-config.yaml" "$ct/root/"
  in_ct install -m 0640 -o root -g vandrel /root/agent-config.yaml /etc/vandrel/
}

agent_running() {  # VERSION
  prop_is ActiveState active && [ "$(prop MainPID)" != 0 ] &&
    in_ct journalctl -u vandrel-agent --no-pager -o cat _PID="$(prop MainPID)" |
    grep -qF "INFO starting vandrel agent version=$1"
}

# Everything committed up to now has arrived (or is still buffered when the
# control plane is down); with the agent stopped, the accounting says
# nothing was lost.
all_arrived() {  # BUFFER HIGHEST
  sleep 1  # each look holds the buffer's read lock for a moment: not too often
  [ "$(sqlite3 -cmd '.timeout 5000' "$work/cp.db" "ATTACH 'file:$1?mode=ro' AS b;
    SELECT COUNT(*) FROM b.pending_metrics WHERE id <= $2")" = 0 ]
}
drain_and_account() {  # BUFFER WHAT: the agent running, the control plane up
  local upto
  upto=$(highest_id "$1")
  wait_for 120 "every row up to id $upto at the control plane ($2)" all_arrived "$1" "$upto"
}
# By buffer ids: the ids are given in order and without gaps (a row that
# fails to commit takes none), the agent sends the oldest pending rows, so a
# batch of n rows with batch id B holds the ids B-n+1 to B, and a batch the
# control plane stored twice was stored at two times (sends are a sync
# period apart). Every id from FROM to the highest is either still in the
# buffer or in a batch the control plane stored: prints the highest id, the
# rows still buffered and the ids that are neither (the lost ones).
id_accounting() {  # BUFFER AGENT_ID FROM
  sqlite3 -batch -noheader -separator ' ' -cmd '.timeout 5000' "file:$1?mode=ro" "ATTACH '$work/cp.db' AS cp;
    WITH RECURSIVE
      top(h) AS (SELECT COALESCE(MAX(seq), 0) FROM main.sqlite_sequence WHERE name = 'pending_metrics'),
      receipt(batch_id, n) AS (SELECT batch_id, COUNT(*) FROM cp.received_samples WHERE agent_id = '$2'
                               GROUP BY batch_id, received_at),
      batch(batch_id, n) AS (SELECT batch_id, MAX(n) FROM receipt GROUP BY batch_id),
      ids(i) AS (SELECT $3 UNION ALL SELECT i + 1 FROM ids, top WHERE i < h)
    SELECT (SELECT h FROM top), (SELECT COUNT(*) FROM main.pending_metrics),
      (SELECT COUNT(*) FROM ids WHERE i <= (SELECT h FROM top)
         AND NOT EXISTS (SELECT 1 FROM main.pending_metrics WHERE id = i)
         AND NOT EXISTS (SELECT 1 FROM batch WHERE i > batch_id - n AND i <= batch_id))"
}
account() {  # BUFFER WHAT [AGENT_ID FROM]: the agent stopped
  local highest pending lost distinct
  read -r highest pending lost <<<"$(id_accounting "$1" "${3:-$agent}" "${4:-1}")"
  [ -n "$lost" ] || fail "cannot read the buffer or the control plane's store ($2)"
  # The same by samples (scripts/lib.sh), which cannot tell apart two rows of
  # one device, second, metric and value: shown beside it.
  read -r _ _ _ distinct <<<"$(sample_accounting "$1" "$work/cp.db" "${3:-$agent}")"
  [ "$lost" -eq 0 ] || fail "$2: of ids ${4:-1} to $highest, $lost are neither buffered nor at the control plane"
  [ -n "${3:-}" ] || distinct=" (distinct samples: ${distinct:-?} of $highest)"
  [ -z "${3:-}" ] || distinct=""
  pass "$2: ids ${4:-1} to $highest: $pending still buffered, the rest at the control plane: 0 lost$distinct"
}

# The longest stretch without a sample of 127.0.0.1 between two times, from
# what the control plane received (one sample a second when nothing stops).
sample_gap() {  # FROM TO
  sqlite3 -cmd '.timeout 5000' "$work/cp.db" "
    WITH t AS (SELECT DISTINCT collected_at AS c FROM received_samples
               WHERE agent_id = '$agent' AND type = 2 AND collected_at BETWEEN $1 AND $2)
    SELECT COALESCE(MAX(n - c), 0) FROM (SELECT c, LEAD(c) OVER (ORDER BY c) AS n FROM t)"
}
# systemd's own account of a restart: from "Stopping" to "Started", in seconds.
restart_seconds() {  # CURSOR
  in_ct journalctl -u vandrel-agent --after-cursor="$1" --no-pager -o short-unix |
    awk '/Stopping vandrel-agent.service/ && !s {s = $1} /Started vandrel-agent.service/ && s {printf "%.2f", $1 - s; exit}'
}

apt_in_ct() {  # LOG ARGS...: apt-get, unattended
  local log=$1; shift
  in_ct apt-get -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@" >"$work/$log" 2>&1 ||
    { tail -n 30 "$work/$log" >&2; fail "apt-get $*"; }
  if grep -E "^(W|E): .*(127\.0\.0\.1|vandrel)" "$work/$log"; then fail "apt-get $* warned about the repository"; fi
}

# ---- the stages ----
stage_install() {
  local block
  echo "== Debian 12 container; the repository added the README's way; apt-get install vandrel-agent ($ver_a)"
  publish "$deb_a12"
  new_container "$pristine" upgrade
  buf=$ct/var/lib/vandrel/buffer.db
  # An unattended machine answers yes; the README's lines are run as written,
  # with the run's CA trusted by apt and curl for the https repository.
  echo 'APT::Get::Assume-Yes "true";' >"$ct/etc/apt/apt.conf.d/90unattended"
  install -m 0644 "$work/ca.pem" "$ct/etc/apt/vandrel-test-ca.pem"
  echo 'Acquire::https::CaInfo "/etc/apt/vandrel-test-ca.pem";' >"$ct/etc/apt/apt.conf.d/90test-ca"
  boot_container
  block=$(awk '/^### From the APT repository/ {f = 1} f && /^```sh/ {b = 1; next} b && /^```/ {exit} b' README.md)
  [ -n "$block" ] || fail "no sh block under 'From the APT repository' in the README"
  block=${block//REPO/$repo_url}
  printf 'export CURL_CA_BUNDLE=/etc/apt/vandrel-test-ca.pem\n%s\n' "${block//FINGERPRINT/$repo_fpr}" >"$ct/root/readme-install.sh"
  in_ct sh -e /root/readme-install.sh >"$work/readme-install.log" 2>&1 ||
    { tail -n 30 "$work/readme-install.log" >&2; fail "the README's lines in Debian 12"; }
  if grep -E '^(W|E): .*(127\.0\.0\.1|vandrel)' "$work/readme-install.log"; then fail "apt warned on the README's lines (Debian 12, gpgv)"; fi
  [ "$(installed_version)" = "$ver_a~deb12" ] || fail "installed $(installed_version), not $ver_a~deb12"
  pass "README's lines: key in /etc/apt/keyrings, vandrel.sources, apt-get update (gpgv: no warning), $ver_a~deb12 installed"

  configure_agent
  in_ct mkdir -p /etc/systemd/system/vandrel-agent.service.d
  printf '[Service]\nEnvironment=VANDREL_ADMIN_DROPIN=kept\n' >"$ct/etc/systemd/system/vandrel-agent.service.d/50-admin.conf"
  in_ct systemctl daemon-reload
  in_ct systemctl start vandrel-agent
  wait_for 20 "version $ver_a running" agent_running "$ver_a"
  in_ct systemctl disable vandrel-agent >/dev/null 2>&1
  wait_for 30 "a backlog of 10 rows" ids_beyond 10
  pass "$ver_a running with the control plane down, disabled by the administrator, a drop-in of theirs; $(highest_id "$buf") rows buffered"
}

stage_upgrade() {
  local c t0 t1 before_pid gap
  echo "== version $ver_b published; apt-get upgrade"
  publish "$deb_a12" "$deb_b12" "$deb_b13"
  c=$(cursor); before_pid=$(prop MainPID); t0=$(date +%s)
  apt_in_ct apt-upgrade.log update
  apt_in_ct apt-upgrade.log upgrade
  t1=$(date +%s)
  [ "$(installed_version)" = "$ver_b~deb12" ] || fail "after the upgrade $(installed_version), not $ver_b~deb12"
  wait_for 20 "version $ver_b running" agent_running "$ver_b"
  [ "$(start_lines "$c")" = 1 ] || fail "the upgrade started the agent $(start_lines "$c") times, not once"
  [ "$(prop MainPID)" != "$before_pid" ] || fail "the agent was not restarted"
  [ "$(in_ct systemctl is-enabled vandrel-agent)" = disabled ] || fail "the upgrade undid systemctl disable"
  prop Environment | grep -qF VANDREL_ADMIN_DROPIN=kept || fail "the administrator's drop-in is not in effect"
  in_ct test -f /var/lib/vandrel/buffer.db || fail "no buffer after the upgrade"
  restart_b=$(restart_seconds "$c")
  wait_for 20 "rows after the upgrade" ids_beyond $(($(highest_id "$buf") + 3))
  cp_up
  drain_and_account "$buf" "after the upgrade"
  in_ct systemctl stop vandrel-agent
  account "$buf" "upgrade $ver_a -> $ver_b"
  gap=$(sample_gap "$t0" "$t1")
  pass "upgrade: restarted once (systemd: ${restart_b:-?} s from stopping to started), longest interval between samples ${gap} s (polled every 1 s); still disabled; drop-in in effect; buffer kept"
  upgrade_gap=$gap
}

stage_downgrade() {
  local before
  echo "== downgrade to $ver_a over the same buffer, and back"
  in_ct systemctl start vandrel-agent
  wait_for 20 "version $ver_b running" agent_running "$ver_b"
  before=$(highest_id "$buf")
  apt_in_ct apt-downgrade.log install --allow-downgrades "vandrel-agent=$ver_a~deb12"
  wait_for 20 "version $ver_a running after the downgrade" agent_running "$ver_a"
  wait_for 20 "rows from the downgraded agent" ids_beyond $((before + 3))
  apt_in_ct apt-upgrade2.log upgrade
  wait_for 20 "version $ver_b running again" agent_running "$ver_b"
  drain_and_account "$buf" "after the downgrade"
  pass "downgrade $ver_b -> $ver_a works on the same buffer (ids go on from $before), upgrade back to $ver_b"
  in_ct systemctl enable vandrel-agent >/dev/null 2>&1
}

stage_release_upgrade() {
  local c t0 t1 before gap systemd_version
  echo "== release upgrade: sources to trixie, apt-get full-upgrade, reboot"
  stop_cp
  wait_for 20 "a backlog with the control plane down" ids_beyond $(($(highest_id "$buf") + 10))
  c=$(cursor); t0=$(date +%s)
  # The README's lines that switch the sources (Debian's and this
  # repository's), as written.
  awk '/^\*\*A release upgrade\*\*/ {f = 1} f && /^```sh/ {b = 1; next} b && /^```/ {exit} b' README.md |
    sed -n '/^for f in/,/^done/p' >"$ct/root/readme-release.sh"
  [ -s "$ct/root/readme-release.sh" ] || fail "no lines that switch the sources under 'A release upgrade' in the README"
  in_ct sh -e /root/readme-release.sh || fail "the README's lines that switch the sources"
  in_ct grep -q '^Suites: trixie trixie-updates' /etc/apt/sources.list.d/debian.sources &&
    in_ct grep -q '^Suites: trixie$' /etc/apt/sources.list.d/vandrel.sources || fail "the sources do not name trixie"
  apt_in_ct apt-release.log update
  apt_in_ct apt-release.log full-upgrade
  [ "$(installed_version)" = "$ver_b~deb13" ] || fail "after the full upgrade $(installed_version), not $ver_b~deb13"
  [ "$(start_lines "$c")" -le 1 ] || fail "the full upgrade started the agent $(start_lines "$c") times"
  echo "== reboot"
  in_ct systemctl poweroff >/dev/null 2>&1 || true
  wait_until 60 process_ended "$nspawn_pid" || fail "the container did not power off"
  stop_container
  boot_container
  systemd_version=$(in_ct systemctl --version | awk 'NR == 1 {print $2}')
  [ "$systemd_version" -ge 257 ] || fail "systemd $systemd_version after the release upgrade"
  in_ct grep -q '^VERSION_ID="13"' /etc/os-release || fail "not Debian 13 after the release upgrade"
  wait_for 30 "version $ver_b (Debian 13 build) running after the reboot" agent_running "$ver_b"
  [ "$(in_ct systemctl is-enabled vandrel-agent)" = enabled ] || fail "not enabled after the release upgrade"
  prop Environment | grep -qF VANDREL_ADMIN_DROPIN=kept || fail "the drop-in is lost after the release upgrade"
  before=$(highest_id "$buf")
  wait_for 20 "rows from the Debian 13 agent" ids_beyond $((before + 3))
  t1=$(date +%s)
  # Debian 13's apt verifies with sqv when it is installed (a fresh Debian 13
  # has it; a system upgraded from 12 keeps gpgv, which apt takes too).
  if ! in_ct sh -c 'command -v sqv' >/dev/null; then apt_in_ct apt-sqv.log install sqv; fi
  apt_in_ct apt-trixie-update.log update
  grep -q "$repo_url trixie InRelease" "$work/apt-trixie-update.log" || fail "apt did not read the repository's trixie InRelease"
  pass "Debian 13, systemd $systemd_version, $ver_b~deb13 running on the same buffer (ids go on from $before); apt-get update verified by sqv $(in_ct dpkg-query -W -f='${Version}' sqv): no warning"
  cp_up
  drain_and_account "$buf" "after the release upgrade"
  in_ct systemctl stop vandrel-agent
  account "$buf" "release upgrade 12 -> 13 (rows written by SQLite 3.40 drained by 3.46)"
  gap=$(sample_gap "$t0" "$t1")
  pass "release upgrade: longest interval between samples ${gap} s across the full upgrade and the reboot (polled every 1 s)"
  release_gap=$gap
}

# A buffer that Debian 13's agent left unsent, drained by the Debian 12
# build on this machine (SQLite 3.40).
stage_buffer_back_to_12() {
  local unpacked copy host_agent_pid left from
  echo "== a buffer written in Debian 13 drained by the Debian 12 build"
  stop_cp
  in_ct systemctl start vandrel-agent
  wait_for 30 "a backlog from the Debian 13 agent" ids_beyond $(($(highest_id "$buf") + 5))
  in_ct systemctl stop vandrel-agent
  copy=$work/buffer-from-13.db
  cp "$buf" "$copy"
  left=$(sqlite3 "$copy" 'SELECT COUNT(*) FROM pending_metrics')
  [ "$left" -gt 0 ] || fail "nothing pending in the Debian 13 buffer"
  unpacked=$work/deb12; mkdir -p "$unpacked"
  dpkg-deb -x "$deb_b12" "$unpacked"
  from=$(sqlite3 "$copy" 'SELECT MIN(id) FROM pending_metrics')
  # An agent id of its own: the ids it goes on with are not the container's.
  sed "s|/var/lib/vandrel/buffer.db|$copy|; s|/etc/vandrel|$work|g; s|^agent_id: .*|agent_id: $agent-12|" \
    "$work/agent-config.yaml" >"$work/host-agent.yaml"
  cp_up
  spawn "$unpacked/usr/bin/vandrel-agent" -config "$work/host-agent.yaml" >"$work/host-agent.log" 2>&1
  host_agent_pid=$REPLY
  drain_and_account "$copy" "Debian 12 build on a Debian 13 buffer"
  stop_process "$host_agent_pid"
  account "$copy" "a buffer written by SQLite 3.46 ($left rows pending) drained by the Debian 12 build (3.40)" \
    "$agent-12" "$from"
}

stage_remove_reinstall() {
  local before
  echo "== apt-get remove, apt-get install again"
  in_ct systemctl start vandrel-agent
  wait_for 20 "the agent running" agent_running "$ver_b"
  apt_in_ct apt-remove.log remove vandrel-agent
  in_ct test ! -e /usr/bin/vandrel-agent || fail "the program is left after remove"
  in_ct test -f /var/lib/vandrel/buffer.db || fail "remove took the buffer"
  before=$(highest_id "$buf")
  apt_in_ct apt-reinstall.log install vandrel-agent
  wait_for 20 "the reinstalled agent running" agent_running "$ver_b"
  wait_for 20 "rows after the reinstall" ids_beyond $((before + 3))
  drain_and_account "$buf" "after the reinstall"
  in_ct systemctl stop vandrel-agent
  account "$buf" "remove and reinstall (ids go on from $before)"
}

t_start=$SECONDS
install_tools
build_packages
check_packages
systemd_tree bookworm "$cache" || fail "making the Debian 12 tree with systemd"
work=$(mktemp -d /tmp/vandrel-upgrade-test.XXXXXX)
trap cleanup EXIT
trap 'exit 130' INT TERM
make_certs "$work" "vandrel upgrade test CA" server="DNS:localhost,IP:127.0.0.1" client="DNS:agent"
cp_port=$(free_port tcp)
snmp_port=$(free_port udp)
start_snmpd "$work" snmpd "127.0.0.1:$snmp_port" 127.0.0.1 || fail "snmpd running (not within 20s)"
make_repo_key
serve_repo
t_container=$SECONDS
stage_install
stage_upgrade
stage_downgrade
stage_release_upgrade
stage_buffer_back_to_12
stage_remove_reinstall
echo "== upgrade stage: $((SECONDS - t_start)) s ($((t_container - t_start)) s packages and trees);" \
  "longest interval between samples (polled every 1 s): ${upgrade_gap} s across the upgrade," \
  "${release_gap} s across the release upgrade and reboot"
