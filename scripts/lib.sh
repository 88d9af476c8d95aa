# shellcheck shell=bash
# Shared by the test scripts and the demo (sourced, not run): minimal Debian
# trees made with debootstrap for either supported release and commands run
# in them; checks and bounded waits; the processes a script starts, and
# their end; the peers of an agent (certificates, snmpd, the reference
# control plane, its configuration); and the accounting of its samples.

# The first Debian archive (and security archive) this machine's apt uses.
deb_mirror() {
  local uri
  uri=$(awk '/^URIs:/ && $2 !~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $3 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "${uri:-http://deb.debian.org/debian}"
}
deb_security_mirror() {
  local uri
  uri=$(awk '/^URIs:/ && $2 ~ /security/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $2 ~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "$uri"
}

# The Debian release number of a suite name, and of this machine.
suite_release() {
  case $1 in bookworm) echo 12 ;; trixie) echo 13 ;; *) return 1 ;; esac
}
host_release() {
  (. /etc/os-release 2>/dev/null && [ "${ID:-}" = debian ] && echo "${VERSION_ID:-}") || true
}

# in_tree DIR COMMAND...: runs COMMAND as root in the tree, in a mount
# namespace of its own (the tree's root a mount point, /proc, /sys and /dev
# of this machine, a /run of its own), so that every mount goes away with
# the command. The environment is a clean one: pass variables with env.
in_tree() {
  local dir=$1; shift
  unshare --mount --propagation private /bin/sh -c '
    d=$1; shift
    mount --bind "$d" "$d" &&
    mount --rbind /proc "$d/proc" && mount --rbind /sys "$d/sys" && mount --rbind /dev "$d/dev" &&
    mount -t tmpfs -o mode=755 tmpfs "$d/run" || exit 125
    exec chroot "$d" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"' in_tree "$dir" "$@"
}

# debian_tree [--arch ARCH] SUITE DIR LOG [PACKAGE...]: a minimal Debian
# SUITE in DIR with the packages installed, made once: a complete tree
# (DIR/.complete) is kept as it is. Trees with packages start as copies of
# the suite's bare tree beside them (SUITE-minbase, or SUITE-ARCH-minbase),
# so that debootstrap runs once per suite. Its apt uses this machine's
# mirrors under the suite's own names. A tree of another architecture
# (--arch arm64) is unpacked here and configured by its own programs under
# qemu's user-mode emulation: the binfmt_misc registration of that
# processor's emulator, with its F flag, must be in place.
debian_tree() {
  local arch="" suite dir log security base
  if [ "${1:-}" = --arch ]; then arch=$2; shift 2; fi
  suite=$1 dir=$2 log=$3; shift 3
  [ -f "$dir/.complete" ] && return 0
  base=$(dirname "$dir")/$suite${arch:+-$arch}-minbase
  if [ $# -gt 0 ] && [ "$dir" != "$base" ]; then
    debian_tree ${arch:+--arch "$arch"} "$suite" "$base" "$base.log" || return 1
    echo "== making a Debian $suite${arch:+ $arch} tree with $* in $dir (once)"
    rm -rf --one-file-system "$dir"; mkdir -p "$dir"
    cp -a "$base/." "$dir/"
    rm -f "$dir/.complete"
    if ! in_tree "$dir" /bin/sh -c \
        'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"' \
        sh "$@" >"$log" 2>&1; then
      tail -n 20 "$log" >&2; return 1
    fi
    touch "$dir/.complete"
    return 0
  fi
  echo "== making a Debian $suite${arch:+ $arch} tree in $dir (once)"
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  rm -rf --one-file-system "$dir"; mkdir -p "$(dirname "$dir")"
  if [ -z "$arch" ] || [ "$arch" = "$(dpkg --print-architecture)" ]; then
    if ! debootstrap --variant=minbase "$suite" "$dir" "$(deb_mirror)" >"$log" 2>&1; then
      tail -n 20 "$log" >&2; return 1
    fi
  else
    # The second stage mounts what it needs itself, in a mount namespace of
    # its own here.
    if ! { debootstrap --arch="$arch" --foreign --variant=minbase "$suite" "$dir" "$(deb_mirror)" &&
           unshare --mount --propagation private chroot "$dir" /debootstrap/debootstrap --second-stage
         } >"$log" 2>&1; then
      tail -n 20 "$log" >&2; return 1
    fi
  fi
  security=$(deb_security_mirror)
  rm -f "$dir/etc/apt/sources.list"
  { printf 'Types: deb\nURIs: %s\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$(deb_mirror)" "$suite" "$suite"
    [ -z "$security" ] || printf '\nTypes: deb\nURIs: %s\nSuites: %s-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$security" "$suite"
  } >"$dir/etc/apt/sources.list.d/debian.sources"
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
  echo "vandrel-$suite" >"$dir/etc/hostname"
  cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  touch "$dir/.complete"
}

# copy_checkout DIR: the checkout's tracked files as they are in the work
# tree (uncommitted changes included), without build folders, into DIR.
copy_checkout() {
  local dest=$1
  rm -rf --one-file-system "$dest"; mkdir -p "$dest"
  git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$dest"
}

# missing_packages PACKAGE...: those of the Debian packages that are not
# installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# ---- building the agent and its package ----
# The Debian packages a build needs: its tools, the libraries it is built
# against (of the architecture built for: "${build_libs[@]/%/:arm64}" in a
# cross-build), the test framework, and what making and checking the
# package takes besides.
build_tools=(build-essential cmake pkg-config git protobuf-compiler protobuf-compiler-grpc)
build_libs=(libgrpc++-dev libprotobuf-dev libsqlite3-dev libyaml-dev libcurl4-openssl-dev libssl-dev)
# shellcheck disable=SC2034  # read by setup.sh and arm64-test.sh
test_libs=(libgtest-dev libgmock-dev)
package_tools=(file dpkg-dev lintian)

# pack_deb DIR: the Debian package of the build in DIR (cpack), in place of
# any made there before; prints its path. Its files carry the time
# SOURCE_DATE_EPOCH, or else that of the checkout's last commit.
pack_deb() {
  rm -f "$1"/vandrel-agent_*.deb
  (cd "$1" && cpack -G DEB >/dev/null) || return 1
  ls "$1"/vandrel-agent_*.deb
}

# build_deb [-q] DIR [CMAKE_ARG...]: the package as the README builds it, run
# from the checkout: the pkg preset (optimised, no tests) configured in DIR
# with the arguments, the agent built, then pack_deb. The build's output goes
# to standard error, or nowhere with -q; the package's path to standard output.
build_deb() {
  local quiet="" dir
  if [ "$1" = -q ]; then quiet=1; shift; fi
  dir=$1; shift
  cmake --preset pkg -B "$dir" "$@" >/dev/null || return 1
  if [ -n "$quiet" ]; then
    cmake --build "$dir" -j"$(nproc)" --target agent >/dev/null || return 1
  else
    cmake --build "$dir" -j"$(nproc)" --target agent >&2 || return 1
  fi
  pack_deb "$dir"
}

# deb_in_tree SUITE CACHE: the package built by build_deb in a Debian SUITE
# tree (CACHE/SUITE-build, with the build's packages, made once), copied
# into CACHE/SUITE-deb/ in place of any there before; prints its path. The
# package carries the time SOURCE_DATE_EPOCH, which must be set.
deb_in_tree() {
  local suite=$1 cache=$2 tree=$2/$1-build
  debian_tree "$suite" "$tree" "$cache/$suite-build.log" \
    "${build_tools[@]}" "${package_tools[@]}" "${build_libs[@]}" >&2 || return 1
  copy_checkout "$tree/root/vandrel"
  in_tree "$tree" env SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" /bin/bash -c \
      'cd /root/vandrel && . scripts/lib.sh && build_deb build-pkg >/dev/null' || return 1
  mkdir -p "$cache/$suite-deb"; rm -f "$cache/$suite-deb"/*.deb
  cp "$tree"/root/vandrel/build-pkg/vandrel-agent_*.deb "$cache/$suite-deb/" || return 1
  ls "$cache/$suite-deb"/vandrel-agent_*.deb
}

# A free port on 127.0.0.1: free_port tcp, free_port udp.
free_port() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
kind = socket.SOCK_STREAM if sys.argv[1] == "tcp" else socket.SOCK_DGRAM
s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])
PY
}

# remove_tree DIR: unmounts whatever is mounted in DIR, deepest first, and
# removes it without crossing into another file system.
remove_tree() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/mounts | sort -r |
    while read -r m; do umount -l "$m" 2>/dev/null; done
  rm -rf --one-file-system "$1"
}

# ---- checks ----
# checks_as_root NAME: the script's checks report as NAME (in fail), and
# they need root: without it the script ends here with status 2.
checks_as_root() {
  check_prefix=$1
  [ "$(id -u)" -eq 0 ] || { echo "$check_prefix: needs root" >&2; exit 2; }
}
# fail ends the script with "$check_prefix: FAIL: WHAT" (the script's name
# when check_prefix is unset); pass prints
# "  ok: WHAT"; wait_for SECONDS DESCRIPTION COMMAND... fails with
# "DESCRIPTION (not within SECONDSs)" unless COMMAND succeeds by then.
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
# up as soon as that process has ended.
wait_for_line() {
  local file=$1 tries=$(($2 * 4)) pattern=$3 pid=${4:-} i
  for ((i = 0; ; i++)); do
    if grep -q -- "$pattern" "$file" 2>/dev/null; then return 0; fi
    [ "$i" -lt "$tries" ] || return 1
    if [ -n "$pid" ] && ! process_running "$pid"; then return 1; fi
    sleep 0.25
  done
}

# ---- this script's own processes ----
# Every process a script starts through spawn (or takes on with own_process)
# is recorded with its start time, and only those are ever signalled, and
# only while the pid still names the process recorded (a pid is free for
# reuse once its process has ended and been reaped, and this shell reaps its
# children as they end): signal_process, stop_process one of them,
# stop_started all that are left. Nothing is looked up by name.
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

# container_running: whether ct_pid still names the container's systemd: the process found at
# boot, with the start time it had then, whose parent is the systemd-nspawn
# this script started (nspawn_pid) and which is still that one (ct_start). Once the container has
# gone its pid may name a process of this machine, which nsenter must never
# enter.
# shellcheck disable=SC2154  # ct_pid, ct_start, nspawn_pid: the booting script's
container_running() {
  local stat fields
  [ -n "$ct_pid" ] && process_running "$nspawn_pid" || return 1
  read -r stat 2>/dev/null <"/proc/$ct_pid/stat" || return 1
  read -ra fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] && [ "${fields[1]}" = "$nspawn_pid" ] && [ "${fields[19]}" = "$ct_start" ]
}

# container_up: systemd in the container is up once it says so (degraded counts: a unit of
# the minimal tree may fail); ct_pid is its PID 1, the child of the
# systemd-nspawn this script started, and ct_start its start time. It
# enters the container through the script's own in_ct.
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
# boot_nspawn TREE LOG SECONDS: boots TREE with systemd as PID 1
# (systemd-nspawn, sharing this machine's network), its console appended to
# LOG, and waits until it is up; if it is not up within SECONDS, shows
# systemd-nspawn's state and the console, and fails.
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

# ---- peers: certificates, snmpd, the control plane ----

# make_certs DIR CA_NAME NAME=SUBJECT_ALT_NAME...: a throwaway CA valid for a
# day (DIR/ca.pem, DIR/ca-key.pem) and, for each NAME, a certificate it signs
# for servers and clients alike (DIR/NAME.pem, key DIR/NAME-key.pem).
make_certs() {
  local dir=$1 ca=$2
  shift 2
  (
    set -e
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj "/CN=$ca" -keyout ca-key.pem -out ca.pem 2>/dev/null
    for leaf in "$@"; do
      name=${leaf%%=*}
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
        -keyout "$name-key.pem" -out "$name.csr" 2>/dev/null
      printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "${leaf#*=}" >"$name.ext"
      openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 1 \
        -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    done
  )
}

# start_snmpd DIR NAME ADDRESS:PORT SOURCE [NETNS [LINES]]: Debian's snmpd as
# a process of this script's own (in network namespace NETNS when given, ""
# for none), answering the community "public" from SOURCE on udp
# ADDRESS:PORT, with no MIB files, and with LINES (createUser and rouser
# lines, say) added to its configuration; its configuration and log are
# DIR/NAME.conf and DIR/NAME.log.
# Returns once it has opened its port (it logs its version then), or fails
# when it has not within 20 s.
start_snmpd() {
  local dir=$1 name=$2 listen=$3 source=$4 in_ns=()
  [ -z "${5:-}" ] || in_ns=(ip netns exec "$5")
  printf 'agentAddress udp:%s\nrocommunity public %s\n' "$listen" "$source" >"$dir/$name.conf"
  [ -z "${6:-}" ] || printf '%s\n' "$6" >>"$dir/$name.conf"
  spawn "${in_ns[@]}" /usr/bin/env SNMP_PERSISTENT_DIR="$dir" MIBS= /usr/sbin/snmpd -f -C \
    -c "$dir/$name.conf" -m '' -Lf "$dir/$name.log" -p "$dir/$name.pid" >/dev/null 2>&1
  wait_for_line "$dir/$name.log" 20 '^NET-SNMP version' "$REPLY"
}

# start_control_plane BINARY LISTEN DIR [NETNS]: the reference control plane
# as a process of this script's own (in network namespace NETNS when given)
# on LISTEN, with DIR's CA and server certificate (make_certs) and its store
# DIR/cp.db; its output goes where the call is redirected to, and its pid is
# left in REPLY.
start_control_plane() {
  local in_ns=()
  [ -z "${4:-}" ] || in_ns=(ip netns exec "$4")
  spawn "${in_ns[@]}" "$1" --listen "$2" --ca "$3/ca.pem" --cert "$3/server.pem" \
    --key "$3/server-key.pem" --db "$3/cp.db"
}

# agent_config_head AGENT_ID HOSTNAME POLL_INTERVAL ADDRESS TLS_DIR: the part
# of an agent's configuration after tenant_id that names it and its control
# plane, with TLS_DIR/ca.pem, TLS_DIR/client.pem and TLS_DIR/client-key.pem.
agent_config_head() {
  printf 'agent_id: %s\nhostname: %s\npoll_interval: %s\ncontrol_plane:\n  address: %s\n' "$1" "$2" "$3" "$4"
  printf '  tls:\n    ca_cert: %s/ca.pem\n    client_cert: %s/client.pem\n    client_key: %s/client-key.pem\n' \
    "$5" "$5" "$5"
}

# ---- accounting ----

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
