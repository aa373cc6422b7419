#!/usr/bin/env bash
# How long a whole `qvcfg status` takes against an idle node over its door
# socket, process start and exit included: min, median and max of many runs,
# with the plain engine wait and with PONDRA_EVENT_WAKE=1, beside the 100 ms
# target. Each run is timed by the shell itself ($EPOCHREALTIME), with no
# other program started around it. Run by hand, on a quiet machine, from
# the release build:
#
#   bench/qvcfg_status.sh                 builds build/release and measures
#   PONDRA=path/to/pondra QVCFG=path/to/qvcfg bench/qvcfg_status.sh
#   RUNS=200 bench/qvcfg_status.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh

pondra=${PONDRA:-}
qvcfg=${QVCFG:-}
if [ -z "$pondra" ] || [ -z "$qvcfg" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target pondra qvcfg >/dev/null
  pondra=${pondra:-$PWD/build/release/pondra/pondra}
  qvcfg=${qvcfg:-$PWD/build/release/tools/qvcfg/qvcfg}
fi
runs=${RUNS:-100}
settle_s=${SETTLE_S:-5}
target_ms=100

work=$(mktemp -d "${TMPDIR:-/tmp}/qvcfg-status.XXXXXX")
export CALVOR_DIR=$work/ether
mkdir -m 0700 "$CALVOR_DIR"
node_pid=
cleanup() {
  trap - INT TERM EXIT
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

# start_node <label> [VAR=value...]: an idle node with the socket door; its
# pid in node_pid, its door in door.
start_node() {
  local label=$1 dir=$work/$1
  shift
  mkdir -p "$dir"
  env "$@" PONDRA_NODE_ID=1 PONDRA_NODE_DIR="$dir" PONDRA_ETHER="$label" PONDRA_DOOR=unix \
    PONDRA_BOOT_SPREAD_MS=1 "$pondra" >"$dir/stdout.log" 2>&1 </dev/null &
  node_pid=$!
  door=$dir/kiss
  local _
  for _ in $(seq 1 300); do
    grep -q 'boot announce in' "$dir/stdout.log" 2>/dev/null && [ -S "$door" ] && return 0
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the node did not come up; see $dir/stdout.log" >&2
  return 1
}

# spread_ms: "min / median / max" in ms of the durations (us) on standard input.
spread_ms() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f / %.1f / %.1f", v[1] / 1e3, m / 1e3, v[NR] / 1e3
  }'
}

# time_runs <file> <command...>: runs the command RUNS times, one duration
# (us) a line in the file. The clock is read between runs without a fork.
time_runs() {
  local file=$1 i t0 t1
  shift
  : >"$file"
  for ((i = 0; i < runs; i++)); do
    t0=${EPOCHREALTIME/[.,]/}
    "$@" >/dev/null
    t1=${EPOCHREALTIME/[.,]/}
    echo $((t1 - t0)) >>"$file"
  done
}

# measure <label>: min / median / max of one whole `qvcfg status`, in ms.
measure() {
  local label=$1
  # A first run outside the count: caches, and the node's first answer.
  "$qvcfg" status "$door" >/dev/null
  time_runs "$work/$label.times" "$qvcfg" status "$door"
  spread_ms <"$work/$label.times"
}

report() {
  local label=$1 spread=$2 median verdict=over
  median=$(echo "$spread" | awk -F' / ' '{ print $2 }')
  awk -v m="$median" -v t="$target_ms" 'BEGIN { exit !(m < t) }' && verdict=met
  printf '%-40s %s ms min / median / max   (target: median < %s ms; %s)\n' "qvcfg status, $label:" "$spread" "$target_ms" "$verdict"
}

echo "pondra: $pondra"
machine_load
echo "qvcfg:  $qvcfg"
echo "timing: \$EPOCHREALTIME around each run, $runs runs each"

# For scale: a run that opens no port at all.
time_runs "$work/version.times" "$qvcfg" version
printf '%-40s %s ms min / median / max   (process start and exit alone)\n' "qvcfg version:" \
  "$(spread_ms <"$work/version.times")"

for mode in plain-wait event-wake; do
  if [ "$mode" = event-wake ]; then
    start_node "$mode" PONDRA_EVENT_WAKE=1
  else
    start_node "$mode"
  fi
  # The boot burst goes by; then the node only listens.
  sleep "$settle_s"
  report "$mode" "$(measure "$mode")"
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
  node_pid=
done
