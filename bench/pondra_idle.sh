#!/usr/bin/env bash
# What idle pondra nodes cost, on the release build: the CPU share of one
# idle node with the plain wait and with PONDRA_EVENT_WAKE=1, its resident
# memory, and many idle nodes on one ether together. Each figure is printed
# with its target beside it. Run by hand, on a quiet machine:
#
#   bench/pondra_idle.sh                 builds build/release and measures
#   PONDRA=path/to/pondra bench/pondra_idle.sh
#   MEASURE_S=60 MANY=200 bench/pondra_idle.sh
set -euo pipefail
cd "$(dirname "$0")/.."

pondra=${PONDRA:-}
if [ -z "$pondra" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target pondra >/dev/null
  pondra=$PWD/build/release/pondra/pondra
fi
measure_s=${MEASURE_S:-30}
settle_s=${SETTLE_S:-8}
many=${MANY:-200}

work=$(mktemp -d "${TMPDIR:-/tmp}/pondra-idle.XXXXXX")
export CALVOR_DIR=$work/ether
mkdir -m 0700 "$CALVOR_DIR"
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup INT TERM EXIT

# start_node <id> <ether> [VAR=value...]: a node in its own directory; its
# pid in last_pid.
start_node() {
  local id=$1 ether=$2 dir=$work/$2-$1
  shift 2
  mkdir -p "$dir"
  env "$@" PONDRA_NODE_ID="$id" PONDRA_NODE_DIR="$dir" PONDRA_ETHER="$ether" PONDRA_DOOR=unix \
    "$pondra" >"$dir/stdout.log" 2>&1 </dev/null &
  last_pid=$!
  pids+=("$last_pid")
}

# CPU time of every thread of a process so far, in nanoseconds.
cpu_ns() {
  local total=0 t ns
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" 2>/dev/null || continue
    total=$((total + ns))
  done
  echo "$total"
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status; }

# up <dir>...: every node there has started its engine.
up() {
  local d
  for d in "$@"; do grep -q 'boot announce in' "$d/stdout.log" 2>/dev/null || return 1; done
}

wait_up() {
  local _
  for _ in $(seq 1 600); do
    up "$@" && return 0
    sleep 0.2
  done
  echo "nodes did not come up; see $work" >&2
  return 1
}

# percent <ns> <seconds>: share of one core, two decimals.
percent() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.3f", ns / (s * 1e9) * 100 }'; }

# One idle node: its boot burst goes out at once, then it only listens.
idle_node() {
  local label=$1 target=$2
  shift 2
  start_node 1 "$label" PONDRA_BOOT_SPREAD_MS=1 "$@"
  local pid=$last_pid
  wait_up "$work/$label-1"
  sleep "$settle_s"
  local a b
  a=$(cpu_ns "$pid")
  sleep "$measure_s"
  b=$(cpu_ns "$pid")
  printf '%-34s %8s%% of one core   (target < %s%%)\n' "idle CPU, $label:" "$(percent $((b - a)) "$measure_s")" "$target"
  printf '%-34s %8s MiB           (target < 8 MiB)\n' "resident memory, $label:" \
    "$(awk -v k="$(rss_kib "$pid")" 'BEGIN { printf "%.2f", k / 1024 }')"
  kill "$pid"
}

echo "pondra: $pondra"
echo "measuring ${measure_s} s after ${settle_s} s of settling"
idle_node plain-wait 1
idle_node event-wake 0.2 PONDRA_EVENT_WAKE=1

# Many idle nodes on one ether, each with its default boot spread.
echo "starting $many nodes on one ether..."
many_pids=()
dirs=()
for id in $(seq 1 "$many"); do
  start_node "$id" many PONDRA_EVENT_WAKE=1
  many_pids+=("$last_pid")
  dirs+=("$work/many-$id")
done
wait_up "${dirs[@]}"
sleep "$settle_s"
a=0
for pid in "${many_pids[@]}"; do a=$((a + $(cpu_ns "$pid"))); done
sleep "$measure_s"
b=0
alive=0
rss=0
for pid in "${many_pids[@]}"; do
  if kill -0 "$pid" 2>/dev/null; then
    alive=$((alive + 1))
    b=$((b + $(cpu_ns "$pid")))
    rss=$((rss + $(rss_kib "$pid")))
  fi
done
cores=$(awk -v ns=$((b - a)) -v s="$measure_s" 'BEGIN { printf "%.2f", ns / (s * 1e9) }')
printf '%-34s %8s of %s running   (target: all, on one machine of 8 cores)\n' "$many idle nodes:" "$alive" "$many"
printf '%-34s %8s cores         (machine: %s cores)\n' "  CPU in use together:" "$cores" "$(nproc)"
printf '%-34s %8s MiB\n' "  resident memory together:" "$((rss / 1024))"
