# shellcheck shell=bash
# Shared by the test scripts and the demo (sourced, not run): one line gives
# a script every module of scripts/lib/, each a job of its own:
#   debian.sh      the mirrors, releases, missing packages and their install,
#                  minimal Debian trees and commands run in them
#   package.sh     the agent's package: build dependencies, recipe, check
#   checks.sh      fail, pass and bounded waits
#   processes.sh   the processes a script starts, and their end
#   container.sh   a Debian container booted with systemd, and the agent's
#                  unit in it
#   peers.sh       certificates, snmpd, the reference control plane, an
#                  agent's configuration file
#   accounting.sh  the accounting of an agent's samples
lib_dir=$(dirname "${BASH_SOURCE[0]}")/lib
# shellcheck source=scripts/lib/debian.sh
. "$lib_dir/debian.sh"
# shellcheck source=scripts/lib/package.sh
. "$lib_dir/package.sh"
# shellcheck source=scripts/lib/checks.sh
. "$lib_dir/checks.sh"
# shellcheck source=scripts/lib/processes.sh
. "$lib_dir/processes.sh"
# shellcheck source=scripts/lib/container.sh
. "$lib_dir/container.sh"
# shellcheck source=scripts/lib/peers.sh
. "$lib_dir/peers.sh"
# shellcheck source=scripts/lib/accounting.sh
. "$lib_dir/accounting.sh"
unset lib_dir
