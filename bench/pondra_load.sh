#!/usr/bin/env bash
# Many idle pondra nodes in one topology on this machine: a grid where each
# node hears only its neighbours. Once every boot burst is over it measures
# the CPU of all nodes together and each node's memory (resident, and
# proportional: shared libraries divided among the nodes), then asks every
# node's door for its status: every node must still answer. It prints the
# machine's load before and after, since other work skews every figure.
# Run by hand, on a quiet machine, from the release build:
#
#   bench/pondra_load.sh                 200 nodes, 60 s measured
#   MANY=1000 COLUMNS_N=40 bench/pondra_load.sh
#   MANY=50 MEASURE_S=30 COLUMNS_N=10 bench/pondra_load.sh
#   PONDRA=... QVCFG=... bench/pondra_load.sh
#
# Exits non-zero when a node died or did not answer its door.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh

pondra=${PONDRA:-}
qvcfg=${QVCFG:-}
if [ -z "$pondra" ] || [ -z "$qvcfg" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j 2 --target pondra qvcfg >/dev/null
  pondra=${pondra:-$PWD/build/release/pondra/pondra}
  qvcfg=${qvcfg:-$PWD/build/release/tools/qvcfg/qvcfg}
fi
many=${MANY:-200}
columns=${COLUMNS_N:-20}
measure_s=${MEASURE_S:-60}
settle_s=${SETTLE_S:-5}

work=$(mktemp -d "${TMPDIR:-/tmp}/pondra-load.XXXXXX")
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

# The grid: neighbours left, right, above and below are 90 dB apart, every
# other pair is out of reach. Only the neighbours are listed.
export CALVOR_LINKS=$work/grid.links
awk -v n="$many" -v c="$columns" 'BEGIN {
  print "default off"
  for (i = 1; i <= n; i++) {
    if ((i - 1) % c != c - 1 && i + 1 <= n) print i, i + 1, 90
    if (i + c <= n) print i, i + c, 90
  }
}' >"$CALVOR_LINKS"

cpu_ns() {
  local total=0 t ns
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" 2>/dev/null || continue
    total=$((total + ns))
  done
  echo "$total"
}
spread() {
  sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%s / %s / %s", v[1], m, v[NR]
  }'
}

echo "pondra: $pondra"
machine_load
echo "starting $many nodes in a grid of $columns columns..."
for id in $(seq 1 "$many"); do
  dir=$work/node-$id
  mkdir -p "$dir"
  PONDRA_NODE_ID="$id" PONDRA_NODE_DIR="$dir" PONDRA_ETHER=load PONDRA_DOOR=unix PONDRA_EVENT_WAKE=1 \
    CALVOR_TRACE="$work/load.trace" "$pondra" >"$dir/stdout.log" 2>&1 </dev/null &
  pids+=("$!")
done

# Every node has begun its boot burst, then nothing went on the air for 5 s.
for _ in $(seq 1 3000); do
  all=1
  for id in $(seq 1 "$many"); do
    grep -q 'announcing after boot' "$work/node-$id/stdout.log" 2>/dev/null || { all=0; break; }
  done
  [ $all = 1 ] && break
  sleep 0.2
done
[ $all = 1 ] || { echo "not every node came up" >&2; exit 1; }
echo "waiting for the boot bursts to end..."
last=$(stat -c %s "$work/load.trace" 2>/dev/null || echo 0)
quiet=0
while [ $quiet -lt 5 ]; do
  sleep 1
  size=$(stat -c %s "$work/load.trace" 2>/dev/null || echo 0)
  if [ "$size" = "$last" ]; then quiet=$((quiet + 1)); else quiet=0; last=$size; fi
done
sleep "$settle_s"

declare -A before=()
for pid in "${pids[@]}"; do before[$pid]=$(cpu_ns "$pid"); done
echo "measuring ${measure_s} s..."
sleep "$measure_s"
load_after=$(machine_load)
total=0
rss=()
rss_sum=0
pss=()
pss_sum=0
alive=0
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }
for pid in "${pids[@]}"; do
  kill -0 "$pid" 2>/dev/null || continue
  alive=$((alive + 1))
  total=$((total + $(cpu_ns "$pid") - before[$pid]))
  k=$(rss_kib "$pid")
  rss+=("$(mib "$k")")
  rss_sum=$((rss_sum + k))
  k=$(pss_kib "$pid")
  pss+=("$(mib "$k")")
  pss_sum=$((pss_sum + k))
done

answering=0
silent=()
for id in $(seq 1 "$many"); do
  if QVCFG_TIMEOUT_MS=5000 "$qvcfg" status "$work/node-$id/kiss" >/dev/null 2>&1; then
    answering=$((answering + 1))
  else
    silent+=("$id")
  fi
done

printf '%-30s %s of %s\n' "nodes running:" "$alive" "$many"
printf '%-30s %s cores (%s %% of one core per node; machine: %s cores)\n' "CPU of all nodes together:" \
  "$(awk -v ns="$total" -v s="$measure_s" 'BEGIN { printf "%.3f", ns / (s * 1e9) }')" \
  "$(awk -v ns="$total" -v s="$measure_s" -v n="$alive" 'BEGIN { printf "%.3f", n ? ns / (s * 1e9) / n * 100 : 0 }')" \
  "$(nproc)"
printf '%-30s %s MiB, min / median / max (%s MiB summed, counting shared pages once per node)\n' \
  "resident memory per node:" "$(printf '%s\n' "${rss[@]}" | spread)" "$((rss_sum / 1024))"
printf '%-30s %s MiB, min / median / max (%s MiB together)\n' "proportional memory per node:" \
  "$(printf '%s\n' "${pss[@]}" | spread)" "$((pss_sum / 1024))"
printf '%-30s %s\n' "while measuring:" "$load_after"
printf '%-30s %s of %s%s\n' "answering their door after:" "$answering" "$many" \
  "${silent:+ (silent: ${silent[*]})}"
[ "$alive" = "$many" ] && [ "$answering" = "$many" ]
