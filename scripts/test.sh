#!/usr/bin/env bash
# Builds the agent and passes every test: a warnings-as-errors build, then the
# same tests under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then each fuzz target for a bounded time. The stage
# "service" (not in the default set: it boots a container) builds the Debian
# package and runs it under systemd (scripts/service-test.sh).
# Usage: scripts/test.sh [dev|asan|tsan|fuzz|service ...]   (default: dev asan tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(dev asan tsan fuzz)
export GRPC_VERBOSITY=NONE

build_and_test() {  # name, cmake args...
  local name=$1; shift
  echo "== $name build"
  cmake -S . -B "build-$name" -DVANDREL_WERROR=ON "$@" >/dev/null
  cmake --build "build-$name" -j"$jobs"
  echo "== $name tests"
  (cd "build-$name" && ctest --output-on-failure -j"$jobs" --timeout 300)
}

for stage in "${stages[@]}"; do
  case $stage in
    dev) build_and_test dev -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan)
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        build_and_test asan -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=address,undefined ;;
    tsan)
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp" \
        build_and_test tsan -DCMAKE_BUILD_TYPE=Debug -DVANDREL_SANITIZE=thread ;;
    fuzz) bash scripts/fuzz.sh ;;
    service) bash scripts/service-test.sh ;;
    *) echo "unknown stage $stage" >&2; exit 2 ;;
  esac
done
echo "== all tests passed"
