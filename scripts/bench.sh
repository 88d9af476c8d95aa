#!/usr/bin/env bash
# Benchmarks of the agent, separate from the tests. Builds what it needs in
# build-bench (optimised for size, as releases are), then measures each figure
# together with its baseline in the same run, as medians over repetitions and
# as ratios, and ends with a table: figure, measured, baseline, ratio, goal,
# met or missed.
#   Enqueue    Buffer::Enqueue against the same INSERT through the SQLite C API
#              (time, plus instruction counts under callgrind)
#   Drain      100,000 samples through Client::DrainOnce to the reference
#              control plane over mutual TLS, against the same lock step
#              (read, send, acknowledge, delete; one batch in flight) written
#              by hand on bare SQLite and a bare gRPC stub; for information
#              also against the sum of the two parts run alone
#   Footprint  VmRSS/VmHWM of the agent (100 devices, registered; alerting
#              off, on, and after one alert) against a bare gRPC client
#              holding one mutual-TLS channel
#   Poll CPU   CPU per device-cycle against the four autocommit inserts alone
#              (POLLCPU_REPS repetitions, 7 by default); pollcpu-ir: the
#              same under callgrind as instructions, which the machine's
#              load does not move. VBENCH_POLLCPU_AGENTS="LABEL=PATH;..."
#              measures several agent binaries side by side in both (this
#              build, one configured with -DVANDREL_HARDENING=OFF, an older
#              release); VBENCH_CALLGRIND_DIR=DIR keeps pollcpu-ir's callgrind
#              files there for callgrind_annotate
#   SNMPv3     CPU of one authPriv poll against one v2c poll of the same
#              snmpd, with the session kept between polls and made anew
#   Start      exec to the first echo request on the wire, alerting off and
#              on, against a program linked with gRPC++, protobuf and SQLite
#              that sends its echo first in main
#   ICMP       median icmp_rtt_ms against iputils ping on one veth link
# Full-size stages, not part of the default run:
#   scale      many devices polled several at a time (poll_concurrency): a
#              cycle of 1,000 devices with 100 silent at 100 at a time
#              against 100 with 10 silent one at a time; 10,000 answering
#              devices at 64 at a time against 1,000: cycle, CPU per
#              device-cycle, memory, where the time goes; then pollcpu-ir
#              (one at a time, instructions per device-cycle)
#   icmp-fanout  CPU of the ICMP probe per probe, 256 in flight over 1,000
#              devices against one at a time
#   backlog    1,000,000 buffered rows drained by the agent binary
#   soak N     100 devices at 1 s for N minutes (default 10): memory,
#              descriptors and threads each minute, drift, loss accounting
# Needs root (raw ICMP sockets, network namespaces). Traffic stays on
# loopback and on namespaces made here, which are removed at the end.
# BENCH_QUICK=1 runs fewer repetitions (a smoke run, not for figures).
# VBENCH_AGENT=PATH measures another agent binary in place of this build's;
# VBENCH_SCALE_COMPARE=PATH runs scale's 10,000 devices again with another.
# Usage: scripts/bench.sh [enqueue|drain|footprint|pollcpu|pollcpu-ir|snmpv3|start|icmp ...]
#        scripts/bench.sh [icmp-fanout|scale|backlog ...]
#        scripts/bench.sh soak [MINUTES]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "bench.sh needs root: raw ICMP sockets and network namespaces" >&2
  exit 1
fi
export GRPC_VERBOSITY=NONE

figures=("$@")
[ ${#figures[@]} -eq 0 ] && figures=(enqueue drain footprint pollcpu snmpv3 start icmp)
soak_minutes=10
if [ "${figures[0]}" = soak ]; then
  soak_minutes=${figures[1]:-10}
  if ! [[ $soak_minutes =~ ^[0-9]+$ ]] || [ "$soak_minutes" -lt 2 ]; then
    echo "usage: scripts/bench.sh soak [MINUTES], at least 2" >&2
    exit 2
  fi
  figures=(soak)
fi

echo "== build (build-bench, RelWithDebInfo: -Os -g, the agent link-time optimised)"
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"
bench=$PWD/build-bench/bench/vandrel_bench

work=$(mktemp -d)
export VBENCH_NS_PREFIX="vbench$$"
cleanup() {
  local ns
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$VBENCH_NS_PREFIX-" || true); do
    ip netns del "$ns" || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
results=$work/results
: >"$results"

quick=${BENCH_QUICK:-0}
reps() { if [ "$quick" = 1 ]; then echo "$2"; else echo "$1"; fi; }

run() {
  echo "== $1"
  "$bench" "$@" | tee -a "$results"
}

# Instructions per sample under callgrind, counted inside the insert loops only.
enqueue_instructions() {
  local n=$1 side count
  declare -A ir
  for side in agent bare; do
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.$side" \
      --collect-atstart=no --toggle-collect='*Run*Inserts*' \
      "$bench" enqueue-loop "$side" "$n" "$work/callgrind-$side.db" 2>"$work/callgrind.$side.log"
    count=$(grep -o 'Collected : [0-9]*' "$work/callgrind.$side.log" | awk '{print $3}')
    ir[$side]=$((count / n))
  done
  awk -v a="${ir[agent]}" -v b="${ir[bare]}" 'BEGIN {
    printf "FIGURE|Enqueue (instructions per sample)|%d Ir|%d Ir (bare INSERT)|%.3f|(info)|met\n", a, b, a / b }' |
    tee -a "$results"
}

for f in "${figures[@]}"; do
  case $f in
    enqueue)
      run enqueue "$(reps 7 3)" "$(reps 150 50)"
      echo "== enqueue instructions (callgrind)"
      enqueue_instructions "$(reps 200 50)"
      ;;
    drain) run drain "$(reps 7 1)" "$(reps 100000 20000)" ;;
    footprint) run footprint "$(reps 3 1)" ;;
    pollcpu) run pollcpu "${POLLCPU_REPS:-$(reps 7 1)}" "$(reps 10 5)" ;;
    snmpv3) run snmpv3 "$(reps 7 2)" "$(reps 2000 200)" ;;
    pollcpu-ir) run pollcpu-ir "$(reps 60 20)" "$(reps 300 50)" ;;
    start) run start "$(reps 25 5)" ;;
    icmp) run icmp "$(reps 6 2)" "$(reps 25 10)" ;;
    icmp-fanout) run icmp-fanout "$(reps 5 2)" 1000 256 ;;
    scale)
      run scale "$(reps 75 30)"
      run pollcpu-ir "$(reps 60 20)" "$(reps 300 50)"
      ;;
    backlog) run backlog "$(reps 1000000 50000)" ;;
    soak) run soak "$soak_minutes" ;;
    *) echo "unknown figure $f" >&2; exit 2 ;;
  esac
done

echo
echo "== results (medians; ratio = measured / baseline unless marked otherwise)"
{
  echo "figure|measured|baseline|ratio|goal|result"
  grep '^FIGURE|' "$results" | cut -d'|' -f2-
} | awk -F'|' '{ rows[NR] = $0; for (i = 1; i <= NF; i++) if (length($i) > w[i]) w[i] = length($i) }
  END { for (r = 1; r <= NR; r++) { n = split(rows[r], c, "|"); line = "";
          for (i = 1; i <= n; i++) line = line sprintf("%-" w[i] "s  ", c[i]); print line } }'
echo
grep '^NOTE|' "$results" | cut -d'|' -f2- | sed 's/^/  - /'
