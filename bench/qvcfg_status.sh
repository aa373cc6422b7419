#!/usr/bin/env bash
# How long a whole `qvcfg status` takes against an idle node over its door
# socket, process start and exit included: the median of many runs, with
# the plain engine wait and with PONDRA_EVENT_WAKE=1, beside the 100 ms
# target. Uses hyperfine when it is installed. Run by hand, on a quiet
# machine, from the release build:
#
#   bench/qvcfg_status.sh                 builds build/release and measures
#   PONDRA=path/to/pondra QVCFG=path/to/qvcfg bench/qvcfg_status.sh
#   RUNS=200 bench/qvcfg_status.sh
set -euo pipefail
cd "$(dirname "$0")/.."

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

now_ns() { date +%s%N; }

# median_ms: the median of the durations (ns) on standard input, in ms.
median_ms() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "n/a"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.1f", m / 1e6
  }'
}

# measure <label>: the median time of one whole `qvcfg status`, in ms.
measure() {
  local label=$1 i t0 t1
  # A first run outside the count: caches, and the node's first answer.
  "$qvcfg" status "$door" >/dev/null
  if command -v hyperfine >/dev/null 2>&1; then
    hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/$label.json" \
      "$qvcfg status $door" >/dev/null
    # The one "median" of the one command, in seconds.
    grep -o '"median": *[0-9.e+-]*' "$work/$label.json" | head -n 1 | awk -F: '{ printf "%.1f", $2 * 1000 }'
    return
  fi
  : >"$work/$label.times"
  for i in $(seq 1 "$runs"); do
    t0=$(now_ns)
    "$qvcfg" status "$door" >/dev/null
    t1=$(now_ns)
    echo $((t1 - t0)) >>"$work/$label.times"
  done
  median_ms <"$work/$label.times"
}

report() {
  local label=$1 median=$2 verdict=over
  awk -v m="$median" -v t="$target_ms" 'BEGIN { exit !(m < t) }' && verdict=met
  printf '%-40s %8s ms   (target: median < %s ms; %s)\n' "qvcfg status, median, $label:" "$median" "$target_ms" "$verdict"
}

echo "pondra: $pondra"
echo "qvcfg:  $qvcfg"
if command -v hyperfine >/dev/null 2>&1; then
  echo "timing: hyperfine, $runs runs each"
else
  echo "timing: date +%s%N around each run, $runs runs each"
fi

# For scale: a run that opens no port at all.
: >"$work/version.times"
for _ in $(seq 1 "$runs"); do
  t0=$(now_ns)
  "$qvcfg" version >/dev/null
  t1=$(now_ns)
  echo $((t1 - t0)) >>"$work/version.times"
done
printf '%-40s %8s ms   (process start and exit alone)\n' "qvcfg version, median:" "$(median_ms <"$work/version.times")"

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
