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
# fails on a broken configuration, restarts in a row, remove and purge; the
# status line in systemctl status, the metrics file in node_exporter's
# textfile folder, and the watchdog restarting a frozen agent.
# Before the first start it runs the agent by hand as the README says (the
# user vandrel with CAP_NET_RAW) and TLS files installed the README's way.
# Each group of checks is a function in scripts/service/, one file for each
# thing checked; the outline at the end runs them in order.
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
pristine=$cache/$suite-systemd
work=""          # certificates, logs and the control plane's store
buf=""           # the agent's buffer in the container (its tree: ct)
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

. scripts/service/unit.sh         # the container, the unit, its journal, the configuration
. scripts/service/package.sh      # the package: built, lintian, hardening
. scripts/service/environment.sh  # the tree with systemd, the peers, the container, the cleanup
. scripts/service/install.sh      # installed, before the first start
. scripts/service/running.sh      # the running service
. scripts/service/failures.sh     # faults, stops and restarts
. scripts/service/health.sh       # status line, metrics file, watchdog
. scripts/service/removal.sh      # upgrade, remove, purge

install_tools
build_package
check_package "$deb" "$buildtree"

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
check_status_and_metrics_file

check_crash
check_hup
check_watchdog_restart
check_stop
check_no_sample_lost
check_final_metrics_file
check_syscall_filter
check_stderr_reader_gone
check_broken_config
check_restarts

check_upgrade
check_remove
check_purge
check_purge_keeps_own_config_dir
