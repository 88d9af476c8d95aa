#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (FUZZ_SECONDS, default 30) on a copy of its corpus. A crash fails the run;
# add the crashing input to the target's corpus directory once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVANDREL_FUZZ=ON -DVANDREL_TESTS=OFF \
  -DVANDREL_SANITIZE=address,undefined >/dev/null
targets=$(grep -rl --include=CMakeLists.txt 'vandrel_fuzz(' agent | xargs grep -ho 'vandrel_fuzz([a-z0-9_]*' | sed 's/vandrel_fuzz(//')
for t in $targets; do
  cmake --build build-fuzz -j"$(nproc)" --target "$t"
done
for t in $targets; do
  exe=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n1)
  corpus=$(dirname "$(grep -rl --include=CMakeLists.txt "vandrel_fuzz($t " agent | head -n1)")/${t%_fuzz}_corpus
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== fuzz $t for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" \
    > "$work.log" 2>&1 || { tail -n 40 "$work.log"; echo "fuzz target $t failed; inputs in $work"; exit 1; }
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
done
