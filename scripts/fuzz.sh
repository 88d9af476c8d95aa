#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the fuzz preset) and runs each for
# a bounded time (FUZZ_SECONDS, default 30) on a copy of its corpus. A crash
# fails the run; add the crashing input to the target's corpus directory once
# it is fixed. The build lists its targets in build-fuzz/fuzz-targets.tsv.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
while IFS=$'\t' read -r t exe corpus; do
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/ 2>/dev/null || true
  echo "== fuzz $t for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$work/" "$work" \
    > "$work.log" 2>&1 </dev/null || { tail -n 40 "$work.log"; echo "fuzz target $t failed; inputs in $work"; exit 1; }
  tail -n 1 "$work.log"
  rm -rf "$work" "$work.log"
done <build-fuzz/fuzz-targets.tsv
