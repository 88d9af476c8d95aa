#!/usr/bin/env bash
# Builds the agent and passes every test: a warnings-as-errors build, then the
# same tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then each fuzz target for a bounded time.
# Stages outside the default set:
#   lint: the C++ sources laid out as .clang-format says (scripts/format.sh
#     --check, clang-format-19) and shellcheck -S warning of every shell
#     script; a few seconds
#   service, service-bookworm, service-trixie: the Debian package of that
#     release under systemd in a container of it (scripts/service-test.sh;
#     "service" is Debian 12)
#   dev-bookworm, dev-trixie: the dev stage, setup included, in a fresh
#     minimal Debian 12 or 13 tree
#   repro: two package builds in two folders give the same bytes
#   repo: scripts/repo.sh and the README's repository lines, with stand-in
#     packages in a minimal Debian 12 tree (scripts/repo-test.sh)
#   upgrade: the agent from its signed APT repository in a Debian 12
#     container under systemd: install, upgrade, downgrade, the release
#     upgrade to Debian 13 and a reinstall, nothing lost from the buffer
#     (scripts/upgrade-test.sh; reuses the service stages' packages)
#   arm64: cross-build for arm64, the tests under qemu user-mode emulation,
#     the arm64 package, and that package in an arm64 Debian tree against
#     the reference control plane (scripts/arm64-test.sh; run before every
#     release, not in CI: 20 minutes from a fresh clone, up to 40 on busy cores)
# Usage: scripts/test.sh [STAGE ...]   (default: dev asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(dev asan tsan fuzz)
export GRPC_VERBOSITY=NONE
# One compiler cache for every build folder of the checkout (the build
# configures ccache when it is installed): paths under the checkout hash alike.
export CCACHE_BASEDIR=$root

# A build flavour of CMakePresets.json: configured, built, and its tests run
# (the sanitizers' options and suppressions are the test preset's).
build_and_test() {  # preset
  echo "== $1 build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j"$jobs"
  echo "== $1 tests"
  ctest --preset "$1" -j"$jobs"
}

# The shell scripts of the checkout (new ones not yet added included): *.sh,
# and the files that start with #! and sh or bash (.ci/run, the package's
# maintainer scripts).
shell_scripts() {
  local f first
  while IFS= read -r f; do
    case $f in
      *.sh) echo "$f" ;;
      *) [ -f "$f" ] && read -r first <"$f" 2>/dev/null && [[ $first =~ ^\#!.*[/\ ](ba)?sh$ ]] && echo "$f" ;;
    esac
  done < <(git ls-files --cached --others --exclude-standard) || true
}

# Style kept by machines: the C++ sources' layout, and shellcheck's warnings
# (sourced files followed from the scripts that source them).
lint() {
  local rc=0 scripts
  echo "== lint: the C++ sources' layout (clang-format-19)"
  bash scripts/format.sh --check || rc=1
  mapfile -t scripts < <(shell_scripts)
  echo "== lint: shellcheck -S warning of ${#scripts[@]} shell scripts"
  shellcheck -S warning -x "${scripts[@]}" || rc=1
  [ $rc -eq 0 ] || { echo "lint failed" >&2; exit 1; }
}

# The dev stage as a new user of that release runs it: a copy of a minimal
# Debian tree (made once in build-service/), the checkout's files, then
# scripts/test.sh dev there, installing what it needs.
dev_in_fresh_tree() {  # suite
  local suite=$1 pristine copy rc=0
  pristine=$root/build-service/$1-minbase
  . "$root/scripts/lib.sh"
  debian_tree "$suite" "$pristine" "$root/build-service/$suite-minbase.log"
  copy=$(mktemp -d "/var/tmp/vandrel-$suite.XXXXXX")
  cp -a "$pristine/." "$copy/"
  copy_checkout "$copy/root/vandrel"
  echo "== dev stage in a fresh Debian $(suite_release "$suite") ($suite) tree"
  in_tree "$copy" /bin/bash -c 'cd /root/vandrel && bash scripts/test.sh dev' || rc=$?
  rm -rf --one-file-system "$copy"
  [ $rc -eq 0 ] || { echo "dev stage in Debian $suite failed" >&2; exit $rc; }
}

for stage in "${stages[@]}"; do
  case $stage in
    dev|asan|tsan) build_and_test "$stage" ;;
    fuzz) bash scripts/fuzz.sh ;;
    lint) lint ;;
    service) bash scripts/service-test.sh bookworm ;;
    service-bookworm|service-trixie) bash scripts/service-test.sh "${stage#service-}" ;;
    dev-bookworm|dev-trixie) dev_in_fresh_tree "${stage#dev-}" ;;
    repro) bash scripts/repro-test.sh ;;
    repo) bash scripts/repo-test.sh ;;
    upgrade) bash scripts/upgrade-test.sh ;;
    arm64) bash scripts/arm64-test.sh ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "== all tests passed"
