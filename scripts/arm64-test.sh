#!/usr/bin/env bash
# The agent for 64-bit ARM (arm64), from this amd64 machine: cross-builds the
# agent, the reference control plane and the tests with Debian's multiarch
# arm64 libraries (cmake/aarch64-linux-gnu.cmake), warnings as errors; runs
# the unit and end-to-end tests as arm64 programs under qemu's user-mode
# emulation (their peers, snmpd, tinyproxy and the Bot API stand-in, are this
# machine's own programs); builds vandrel-agent_VERSION_arm64.deb with its
# dependencies computed from the arm64 libraries and checks it with lintian;
# then installs it with apt-get in a minimal arm64 Debian tree of this
# machine's release (made once with debootstrap and kept in build-service/)
# and runs the agent from there against the reference control plane and
# snmpd on this machine's loopback: it registers with arch=arm64 and its ICMP
# and SNMP samples arrive.
#
# Installs what it needs (the arm64 architecture in dpkg, the cross compiler,
# the :arm64 libraries, qemu-user-static, debootstrap, lintian). arm64
# programs are started like native ones through a binfmt_misc registration of
# qemu-aarch64; one that this script makes (and a binfmt_misc mount) it
# removes again on exit, with everything else it started. On exit it also
# purges the packages that its install added, the qemu binfmt_misc entries
# that came with them, and the arm64 architecture when it added it and no
# arm64 package is left, so that the machine's package system is as it was
# (apt-get keeps the downloaded files in its cache, so a next run installs
# them without fetching them). VANDREL_ARM64_KEEP_TOOLS=1 keeps them
# installed for repeated runs, and lists them. What stays in either case:
# build-arm64/ and the arm64 tree in build-service/, in the checkout.
#
# Usage (as root, on Debian 12 or 13 amd64): bash scripts/test.sh arm64
#        VANDREL_ARM64_KEEP_TOOLS=1 bash scripts/test.sh arm64
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
checks_as_root arm64-test
[ "$(dpkg --print-architecture)" = amd64 ] || { echo "arm64-test: runs on amd64" >&2; exit 2; }
release=$(host_release)
case $release in 12) suite=bookworm ;; 13) suite=trixie ;;
  *) echo "arm64-test: needs Debian 12 or 13 (this is ${release:-not Debian})" >&2; exit 2 ;; esac
start=$SECONDS
jobs=$(nproc)
export GRPC_VERBOSITY=NONE

phase() { echo "== [$((SECONDS - start)) s] $*"; }

# ---- what this run makes, and its removal ----
binfmt=/proc/sys/fs/binfmt_misc
mounted_binfmt=""
registered=""
keep_tools=${VANDREL_ARM64_KEEP_TOOLS:-0}
added_arch=""    # this run added arm64 to dpkg's architectures
installed=()     # the packages this run installed, as dpkg names them
qemu_before=""   # the qemu binfmt_misc entries there before the install
work=""
tree=""
unpacked=""
# The packages installed (dpkg's names, :arm64 for the foreign ones), sorted.
installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package}\n' | awk '$1 == "ii" {print $2}' | sort
}
qemu_entries() { (cd "$binfmt" 2>/dev/null && ls -d qemu-* 2>/dev/null) || true; }
# Puts back the machine's packages, binfmt_misc entries and architectures
# as they were before this run.
undo_install() {
  local entry
  if [ "$keep_tools" = 1 ]; then
    [ ${#installed[@]} -eq 0 ] && [ -z "$added_arch" ] && return 0
    echo "== kept (VANDREL_ARM64_KEEP_TOOLS=1):${added_arch:+ the arm64 architecture in dpkg;} ${installed[*]}"
    return 0
  fi
  if [ ${#installed[@]} -gt 0 ]; then
    echo "== purging the ${#installed[@]} packages this run installed"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${installed[@]}" >/dev/null ||
      echo "arm64-test: could not purge ${installed[*]}" >&2
  fi
  # Entries that came with qemu-user-static, when this run installed it
  # (any that were there before, another emulator's, are left alone).
  if [[ " ${installed[*]} " == *" qemu-user-static "* ]] && mountpoint -q "$binfmt"; then
    for entry in $(qemu_entries); do
      grep -qxF "$entry" <<<"$qemu_before" || echo -1 >"$binfmt/$entry"
    done
  fi
  if [ -n "$added_arch" ]; then
    if dpkg --remove-architecture arm64 2>/dev/null; then
      echo "== removed the arm64 architecture from dpkg"
    else
      echo "arm64-test: arm64 packages are installed, so the arm64 architecture stays in dpkg" >&2
    fi
  fi
}
cleanup() {
  local rc=$?
  set +e
  trap - EXIT INT TERM
  stop_started
  [ -n "$tree" ] && remove_tree "$tree"
  [ -n "$work" ] && rm -rf "$work"
  [ -n "$unpacked" ] && rm -rf "$unpacked"
  [ -n "$registered" ] && echo -1 >"$binfmt/qemu-aarch64"
  undo_install
  [ -n "$mounted_binfmt" ] && umount "$binfmt"
  if [ $rc -eq 0 ]; then
    echo "== arm64 stage passed in $((SECONDS - start)) s"
  else
    echo "== arm64 stage FAILED after $((SECONDS - start)) s" >&2
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the cross compiler, the arm64 libraries, the emulator ----
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  phase "dpkg --add-architecture arm64"
  dpkg --add-architecture arm64
  added_arch=1
fi
qemu_before=$(qemu_entries)
# What the install adds is what the machine had not before and has after it
# (a failed install included), taken right around it.
before=$(installed_packages)
install_rc=0
install_missing crossbuild-essential-arm64 qemu-user-static debootstrap "${package_tools[@]}" binutils \
  sqlite3 openssl util-linux git "${build_libs[@]/%/:arm64}" "${test_libs[@]/%/:arm64}" || install_rc=$?
mapfile -t installed < <(comm -13 <(echo "$before") <(installed_packages))
[ "$install_rc" -eq 0 ] || fail "installing the cross compiler, the arm64 libraries and the emulator"

# arm64 programs started like native ones: the tests start the agent and the
# control plane as child processes, and the arm64 tree's own programs run
# under chroot. The F flag opens the emulator now, so that it serves inside
# the tree too.
if ! mountpoint -q "$binfmt"; then
  mount -t binfmt_misc binfmt_misc "$binfmt"
  mounted_binfmt=1
fi
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  cat /usr/lib/binfmt.d/qemu-aarch64.conf >"$binfmt/register"
  registered=1
  echo "== registered qemu-aarch64 with binfmt_misc (removed again on exit)"
fi
grep -qx enabled "$binfmt/qemu-aarch64" || fail "the binfmt_misc entry qemu-aarch64 is disabled"
grep -q '^flags:.*F' "$binfmt/qemu-aarch64" ||
  fail "the binfmt_misc entry qemu-aarch64 has no F flag (needed inside the arm64 tree)"

# ---- the cross-build ----
phase "arm64 cross-build (build-arm64)"
cmake --preset arm64 >/dev/null
cmake --build --preset arm64 -j"$jobs"
for bin in build-arm64/agent/cmd/agent/agent build-arm64/controlplane/vandrel-controlplane; do
  file -b "$bin" | grep -q 'ARM aarch64' || fail "$bin is not an arm64 program: $(file -b "$bin")"
done
usage=$(build-arm64/agent/cmd/agent/agent -h 2>&1 || true)
grep -q '^Usage of ' <<<"$usage" || fail "the arm64 agent does not run under qemu: $usage"
pass "agent, control plane and tests built for arm64; the agent runs under qemu (-h: $(head -n 1 <<<"$usage"))"

# ---- the tests, as arm64 programs ----
phase "arm64 tests under qemu user-mode emulation"
ctest --preset arm64 -j"$jobs"
# A test that cannot run here says why when it skips: its words, for the record.
skipped=$(grep -A1 ': Skipped$' build-arm64/Testing/Temporary/LastTest.log | grep -v '^--$' || true)
[ -z "$skipped" ] || { echo "  skipped, as the tests give the reason:"; sed 's/^/    /' <<<"$skipped"; }

# ---- the package ----
phase "the arm64 package"
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
deb=$(pack_deb build-arm64) && [[ $deb == *_arm64.deb ]] ||
  fail "no vandrel-agent_*_arm64.deb in build-arm64"
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
depends=$(dpkg-deb -f "$deb" Depends)
echo "$deb"
echo "  Architecture: $arch"
echo "  Version: $version"
echo "  Depends: $depends"
[ "$arch" = arm64 ] || fail "Architecture is $arch, not arm64"
case $version in *"~deb$release") ;; *) fail "package version $version is not marked ~deb$release" ;; esac
# Computed from the arm64 libraries the agent links: gRPC, protobuf, SQLite.
for lib in 'libgrpc\+\+1\.51' 'libprotobuf32' 'libsqlite3-0' 'libc6'; do
  grep -qE "(^|, )$lib(t64)? " <<<"$depends" || fail "Depends has no $lib: $depends"
done
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
file -b "$unpacked/usr/bin/vandrel-agent" | grep -q 'ARM aarch64' || fail "the packaged agent is not an arm64 program"
rm -rf "$unpacked"
unpacked=""
check_package "$deb"
pass "$(basename "$deb"): Architecture arm64"

# ---- the package in an arm64 Debian ----
phase "an arm64 Debian $release ($suite) tree"
cache=$root/build-service
mkdir -p "$cache"
pristine=$cache/$suite-arm64-minbase
debian_tree --arch arm64 "$suite" "$pristine" "$cache/$suite-arm64-minbase.log" ||
  fail "making the arm64 Debian $suite tree"
tree=$(mktemp -d "/var/tmp/vandrel-arm64.XXXXXX")
cp -a "$pristine/." "$tree/"
[ "$(in_tree "$tree" uname -m)" = aarch64 ] || fail "the tree's programs do not run as aarch64"
cp "$deb" "$tree/root/"
phase "apt-get install ./$(basename "$deb") in the arm64 tree"
in_tree "$tree" /bin/sh -c "cd /root && apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./$(basename "$deb")" \
  >"$cache/arm64-install.log" 2>&1 || { tail -n 30 "$cache/arm64-install.log" >&2; fail "apt-get install in the arm64 tree"; }
[ "$(in_tree "$tree" dpkg-query -W -f='${Architecture} ${Status}' vandrel-agent)" = "arm64 install ok installed" ] ||
  fail "vandrel-agent:arm64 not installed in the tree"
in_tree "$tree" getent passwd vandrel >/dev/null || fail "no user vandrel after install"
in_tree "$tree" test -f /usr/lib/systemd/system/vandrel-agent.service || fail "no unit after install"
usage=$(in_tree "$tree" /usr/bin/vandrel-agent -h 2>&1 || true)
grep -q '^Usage of ' <<<"$usage" || fail "the installed agent does not run in the tree: $usage"
pass "installed in the arm64 tree with its dependencies: user vandrel, unit, /usr/bin/vandrel-agent runs"

# ---- the packaged arm64 agent against the reference control plane ----
phase "the packaged arm64 agent against the reference control plane"
work=$(mktemp -d /tmp/vandrel-arm64-test.XXXXXX)
make_certs "$work" "vandrel arm64 test CA" server="DNS:localhost,IP:127.0.0.1" client="DNS:agent"
# The control plane of this machine's own build, as an operator's would be.
if [ ! -x build-pkg/controlplane/vandrel-controlplane ]; then
  cmake --preset pkg >/dev/null
  cmake --build build-pkg -j"$jobs" --target vandrel-controlplane
fi
cmake --build build-pkg -j"$jobs" --target vandrel-controlplane >/dev/null
file -b build-pkg/controlplane/vandrel-controlplane | grep -q 'x86-64' || fail "the control plane is not this machine's"
cp_port=$(free_port tcp)
start_control_plane build-pkg/controlplane/vandrel-controlplane "127.0.0.1:$cp_port" "$work" >"$work/cp.out" 2>&1
snmp_port=$(free_port udp)
start_snmpd "$work" snmpd "127.0.0.1:$snmp_port" 127.0.0.1 || fail "snmpd running (not within 20s)"
wait_for 20 "control plane listening" grep -q "listening on" "$work/cp.out"

install -m 0644 "$work/ca.pem" "$work/client.pem" "$tree/etc/vandrel/"
install -m 0600 "$work/client-key.pem" "$tree/etc/vandrel/"
agent_config --tenant tenant-arm64 --agent agent-arm64 --host arm64-test --interval 5s \
  --control-plane "127.0.0.1:$cp_port" /etc/vandrel \
  --device 127.0.0.1 --community public --port "$snmp_port" \
  --buffer /var/lib/vandrel/buffer.db >"$tree/etc/vandrel/agent-config.yaml"
# There is no systemd in the tree: the agent runs as root, which has the
# CAP_NET_RAW that the ICMP probe needs (the unit gives the user vandrel that
# alone), and its state folder is made as the unit's StateDirectory would.
in_tree "$tree" install -d -o vandrel -g vandrel -m 0755 /var/lib/vandrel
spawn in_tree "$tree" /bin/sh -c 'echo $$ >/tmp/vandrel-agent.pid &&
    exec /usr/bin/vandrel-agent -config /etc/vandrel/agent-config.yaml' 2>"$work/agent.err"
runner=$REPLY
wait_for 20 "the agent started" test -s "$tree/tmp/vandrel-agent.pid"
agent_pid=$(cat "$tree/tmp/vandrel-agent.pid")
own_process "$agent_pid"
cp_count() { received_count "$work/cp.db" agent-arm64 "$1"; }  # of one type (1 SNMP, 2 ICMP)
has_samples() { [ "$(cp_count "$1")" -gt 0 ]; }
wait_for 120 "registration at the control plane" grep -q "^registered .*agent=agent-arm64" "$work/cp.out"
registration=$(grep -m1 "^registered .*agent=agent-arm64" "$work/cp.out")
echo "  control plane: $registration"
grep -q " arch=arm64$" <<<"$registration" || fail "registered without arch=arm64: $registration"
wait_for 120 "ICMP samples at the control plane" has_samples 2
wait_for 120 "SNMP samples at the control plane" has_samples 1
pass "registered with arch=arm64; $(cp_count 2) ICMP and $(cp_count 1) SNMP samples at the control plane"
signal_process TERM "$agent_pid" || fail "the agent ended before it was stopped"
agent_rc=0
wait "$runner" || agent_rc=$?
forget_process "$runner"
forget_process "$agent_pid"
[ "$agent_rc" -eq 0 ] || { cat "$work/agent.err" >&2; fail "the agent ended with status $agent_rc on SIGTERM"; }
grep -q "INFO vandrel agent stopped" "$work/agent.err" || { cat "$work/agent.err" >&2; fail "no stop line"; }
pass "stopped on SIGTERM with status 0"
