#!/usr/bin/env bash
# What idle pondra nodes cost, on the release build: the CPU share of one
# idle node with the plain wait and with PONDRA_EVENT_WAKE=1, its resident
# memory, and many idle nodes on one ether together. Idle starts once every
# boot burst is over: start-up and the boot spread are not measured. Each
# figure is printed as min, median and max (of slices of the measuring time
# for one node, of the nodes for many) with its target beside it. Run by
# hand, on a quiet machine:
#
#   bench/pondra_idle.sh                 builds build/release and measures
#   PONDRA=path/to/pondra bench/pondra_idle.sh
#   MEASURE_S=60 MANY=200 bench/pondra_idle.sh
#
# The single-node figures come with the rendezvous protocol off and on, and
# with the event-driven wait with and without poll-skip (PONDRA_POLL_SKIP=1,
# the engine sleeping through passes that cannot act), side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh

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
    CALVOR_TRACE="$work/$ether.trace" "$pondra" >"$dir/stdout.log" 2>&1 </dev/null &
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

# wait_idle <ether> <dir>...: every node there has begun its boot burst, and
# nothing has gone on the air of that ether for 5 s since.
wait_idle() {
  local trace=$work/$1.trace d _ quiet=0 last size
  shift
  for _ in $(seq 1 1200); do
    local all=1
    for d in "$@"; do grep -q 'announcing after boot' "$d/stdout.log" 2>/dev/null || { all=0; break; }; done
    [ $all = 1 ] && break
    sleep 0.2
  done
  last=$(stat -c %s "$trace" 2>/dev/null || echo 0)
  while [ $quiet -lt 5 ]; do
    sleep 1
    size=$(stat -c %s "$trace" 2>/dev/null || echo 0)
    if [ "$size" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last=$size; fi
  done
}

# percent <ns> <seconds>: share of one core, two decimals.
percent() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.3f", ns / (s * 1e9) * 100 }'; }

# spread: "min / median / max" of the numbers on standard input.
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s / %.3f / %s", v[1], m, v[NR]
  }'
}

# One idle node: its boot burst goes out at once, then it only listens.
idle_node() {
  local label=$1 target=$2
  shift 2
  start_node 1 "$label" PONDRA_BOOT_SPREAD_MS=1 "$@"
  local pid=$last_pid
  wait_up "$work/$label-1"
  wait_idle "$label" "$work/$label-1"
  sleep "$settle_s"
  local a b i slice=$(((measure_s + 4) / 5)) shares=()
  for i in 1 2 3 4 5; do
    a=$(cpu_ns "$pid")
    sleep "$slice"
    b=$(cpu_ns "$pid")
    shares+=("$(percent $((b - a)) "$slice")")
  done
  printf '%-34s %s %% of one core, min / median / max of 5 slices of %s s   (target < %s%%)\n' \
    "idle CPU, $label:" "$(printf '%s\n' "${shares[@]}" | spread)" "$slice" "$target"
  printf '%-34s %8s MiB           (target < 8 MiB)\n' "resident memory, $label:" \
    "$(awk -v k="$(rss_kib "$pid")" 'BEGIN { printf "%.2f", k / 1024 }')"
  printf '%-34s %8s MiB\n' "proportional memory, $label:" \
    "$(awk -v k="$(pss_kib "$pid")" 'BEGIN { printf "%.2f", k / 1024 }')"
  printf '%-34s %s\n' "  while measuring:" "$(machine_load)"
  median=$(printf '%s\n' "${shares[@]}" | spread | awk -F' / ' '{ print $2 }')
  kill "$pid"
}

echo "pondra: $pondra"
machine_load
echo "measuring ${measure_s} s after ${settle_s} s of settling"
idle_node plain-wait 1
idle_node event-wake 0.2 PONDRA_EVENT_WAKE=1
without_skip=$median
idle_node event-wake-poll-skip 0.1 PONDRA_EVENT_WAKE=1 PONDRA_POLL_SKIP=1
with_skip=$median
printf '%-34s %8s of the cost without  (target <= 0.5, and < 0.1%% of a core)\n' "poll-skip, median idle CPU:" \
  "$(awk -v a="$with_skip" -v b="$without_skip" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "n/a" }')"
# The rendezvous needs the radio serviced every 25 ms, so it keeps the
# plain wait's steps whatever the wait: its figure is the plain wait's.
idle_node plain-wait-supe 1 PONDRA_SUPE=plan0
idle_node event-wake-supe 1 PONDRA_EVENT_WAKE=1 PONDRA_SUPE=plan0

# Many idle nodes on one ether, each with its default boot spread (MANY=0
# leaves them out).
[ "$many" -gt 0 ] || exit 0
echo "starting $many nodes on one ether..."
many_pids=()
dirs=()
for id in $(seq 1 "$many"); do
  start_node "$id" many PONDRA_EVENT_WAKE=1
  many_pids+=("$last_pid")
  dirs+=("$work/many-$id")
done
wait_up "${dirs[@]}"
echo "waiting for the boot bursts to end..."
wait_idle many "${dirs[@]}"
sleep "$settle_s"
declare -A start_ns=()
a=0
for pid in "${many_pids[@]}"; do
  start_ns[$pid]=$(cpu_ns "$pid")
  a=$((a + start_ns[$pid]))
done
sleep "$measure_s"
b=0
alive=0
rss=0
pss=0
per_node=()
for pid in "${many_pids[@]}"; do
  if kill -0 "$pid" 2>/dev/null; then
    alive=$((alive + 1))
    ns=$(cpu_ns "$pid")
    b=$((b + ns))
    per_node+=("$(percent $((ns - start_ns[$pid])) "$measure_s")")
    rss=$((rss + $(rss_kib "$pid")))
    pss=$((pss + $(pss_kib "$pid")))
  else
    b=$((b + start_ns[$pid]))
  fi
done
cores=$(awk -v ns=$((b - a)) -v s="$measure_s" 'BEGIN { printf "%.2f", ns / (s * 1e9) }')
printf '%-34s %s %% of one core, min / median / max of the nodes\n' "  CPU per node:" \
  "$(printf '%s\n' "${per_node[@]}" | spread)"
printf '%-34s %8s of %s running   (target: all, on one machine of 8 cores)\n' "$many idle nodes:" "$alive" "$many"
printf '%-34s %8s cores         (machine: %s cores)\n' "  CPU in use together:" "$cores" "$(nproc)"
printf '%-34s %8s MiB   (shared pages counted once per node)\n' "  resident memory summed:" "$((rss / 1024))"
printf '%-34s %8s MiB\n' "  proportional memory together:" "$((pss / 1024))"
printf '%-34s %s\n' "  while measuring:" "$(machine_load)"
