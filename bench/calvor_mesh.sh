#!/usr/bin/env bash
# What the simulated radio itself costs pondra nodes, with the radio library
# of this tree and, when BEFORE is given, with the one of an older revision,
# in the same run and with the same pondra:
#
#  1. Ten nodes on one ether, all in range, through their boot bursts, each
#     under strace: per received frame, the read calls of the station's
#     socket (and how many of them found nothing), the returns of the
#     station's thread from its wait, and the eventfd writes that woke it.
#  2. A collision domain of MANY nodes (all in range) announcing every 60 s:
#     the CPU per node while they announce, and the reception outcomes of
#     the run's trace, counted per outcome.
#
#   bench/calvor_mesh.sh                      this tree only
#   BEFORE=<git revision> bench/calvor_mesh.sh
#   MANY=100 MEASURE_S=120 BEFORE=HEAD~1 bench/calvor_mesh.sh
#
# Run by hand, on a quiet machine, from the release build. Needs strace.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh
root=$PWD

command -v strace >/dev/null || { echo "needs strace" >&2; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pondra qvcfg calvor-sx1262 >/dev/null
pondra=$root/build/release/pondra/pondra
qvcfg=$root/build/release/tools/qvcfg/qvcfg
mesh_n=${MESH:-10}
mesh_s=${MESH_S:-40}
many=${MANY:-100}
measure_s=${MEASURE_S:-120}

work=$(mktemp -d "${TMPDIR:-/tmp}/calvor-mesh.XXXXXX")
pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do pkill -P "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup INT TERM EXIT

# The libraries to compare: label and directory holding libcalvor-sx1262.so.
labels=()
libdirs=()
if [ -n "${BEFORE:-}" ]; then
  src=$work/before-src
  mkdir -p "$src" "$work/before-lib"
  git archive "$BEFORE" platform/calvor | tar -x -C "$src"
  c=$src/platform/calvor
  g++ -std=c++20 -O2 -DNDEBUG -fPIC -shared -fvisibility=hidden -fvisibility-inlines-hidden -pthread \
    -I"$c/include" -I"$c/src" "$c"/src/*.cpp "$c/capi/calvor.cpp" -o "$work/before-lib/libcalvor-sx1262.so"
  labels+=("before ($(git rev-parse --short "$BEFORE"))")
  libdirs+=("$work/before-lib")
fi
labels+=("this tree")
libdirs+=("$root/build/release/platform/calvor")

# start_node <tag> <id> <libdir> <prefix...>: a node of ether <tag>; pid in last_pid.
start_node() {
  local tag=$1 id=$2 lib=$3 dir=$work/$1/node$2
  shift 3
  mkdir -p "$dir"
  env LD_LIBRARY_PATH="$lib" CALVOR_DIR="$work/$tag/ether" CALVOR_TRACE="$work/$tag/trace" \
    CALVOR_SEED=7 PONDRA_SEED="$id" PONDRA_NODE_ID="$id" PONDRA_NODE_DIR="$dir" PONDRA_ETHER=bench \
    PONDRA_DOOR=unix PONDRA_EVENT_WAKE=1 "${extra_env[@]}" \
    "$@" "$pondra" >"$dir/stdout.log" 2>&1 </dev/null &
  last_pid=$!
  pids+=("$last_pid")
}

wait_up() {
  local tag=$1 n=$2 _ id ok
  for _ in $(seq 1 1200); do
    ok=1
    for id in $(seq 1 "$n"); do
      grep -q 'boot announce in' "$work/$tag/node$id/stdout.log" 2>/dev/null || { ok=0; break; }
    done
    [ $ok = 1 ] && return 0
    sleep 0.25
  done
  echo "nodes of $tag did not come up; see $work/$tag" >&2
  return 1
}

stop_all() {
  local pid
  # A node under strace is the tracer's child: end the node itself.
  for pid in "${pids[@]}"; do pkill -P "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}

cpu_ns() {
  local total=0 t ns
  for t in /proc/"$1"/task/*/schedstat; do
    read -r ns _ <"$t" 2>/dev/null || continue
    total=$((total + ns))
  done
  echo "$total"
}

# --- 1. system calls and wakes per received frame

count_mesh() {
  local label=$1 lib=$2 tag=mesh$3 id
  mkdir -p "$work/$tag/ether"
  chmod 0700 "$work/$tag/ether"
  extra_env=(PONDRA_BOOT_SPREAD_MS=10000)
  for id in $(seq 1 "$mesh_n"); do
    mkdir -p "$work/$tag/st$id"
    start_node "$tag" "$id" "$lib" strace -f -ff -qq -o "$work/$tag/st$id/t" \
      -e trace=recvfrom,recvmmsg,ppoll,write,eventfd2
  done
  sleep "$mesh_s"
  stop_all
  python3 - "$work/$tag" "$mesh_n" "$label" <<'EOF'
import glob, json, os, re, sys
base, n, label = sys.argv[1], int(sys.argv[2]), sys.argv[3]
received = {}
lines = open(os.path.join(base, "trace")) if os.path.exists(os.path.join(base, "trace")) else []
with_lines = lines
if True:
    for line in with_lines:
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if j.get("event") == "rx" and j.get("outcome") not in ("no_link",):
            received[j["node"]] = received.get(j["node"], 0) + 1
tot = dict(frames=0, reads=0, empty=0, wakes=0, pokes=0)
for node in range(1, n + 1):
    files = glob.glob(os.path.join(base, "st%d" % node, "t.*"))
    # The station's thread is the one that waits in ppoll on two descriptors;
    # its eventfd is the one eventfd2 made.
    efd = None
    for p in files:
        for line in open(p, errors="replace"):
            m = re.match(r"eventfd2\(.*\)\s*=\s*(\d+)", line)
            if m:
                efd = m.group(1)
    for p in files:
        text = open(p, errors="replace").read().splitlines()
        station = any(l.startswith("ppoll([{fd=") and ", {fd=" in l.split("]")[0] for l in text)
        for l in text:
            if l.startswith(("recvfrom(", "recvmmsg(")):
                tot["reads"] += 1
                if "EAGAIN" in l:
                    tot["empty"] += 1
            elif station and l.startswith("ppoll("):
                tot["wakes"] += 1
            elif efd and l.startswith("write(%s," % efd):
                tot["pokes"] += 1
    tot["frames"] += received.get(node, 0)
f = max(tot["frames"], 1)
print("%-22s frames received %6d   per frame: reads %6.2f (finding nothing %6.2f)   thread wakes %5.2f   eventfd pokes %5.2f"
      % (label + ":", tot["frames"], tot["reads"] / f, tot["empty"] / f, tot["wakes"] / f, tot["pokes"] / f))
EOF
}

# --- 2. CPU per node in a collision domain, and the outcomes

cpu_many() {
  local label=$1 lib=$2 tag=many$3 id a b
  mkdir -p "$work/$tag/ether"
  chmod 0700 "$work/$tag/ether"
  extra_env=(PONDRA_BOOT_SPREAD_MS=20000)
  local many_pids=()
  for id in $(seq 1 "$many"); do
    start_node "$tag" "$id" "$lib"
    many_pids+=("$last_pid")
  done
  wait_up "$tag" "$many"
  for id in $(seq 1 "$many"); do
    "$qvcfg" announce "$work/$tag/node$id/kiss" interval set 60 >/dev/null
  done
  # The boot bursts are over 10 s after the last of them began.
  local _ left
  for _ in $(seq 1 600); do
    left=0
    for id in $(seq 1 "$many"); do
      grep -q 'announcing after boot' "$work/$tag/node$id/stdout.log" || { left=1; break; }
    done
    [ $left = 0 ] && break
    sleep 0.5
  done
  sleep 10
  local mark
  mark=$(wc -l <"$work/$tag/trace")
  a=0
  for pid in "${many_pids[@]}"; do a=$((a + $(cpu_ns "$pid"))); done
  sleep "$measure_s"
  b=0
  for pid in "${many_pids[@]}"; do b=$((b + $(cpu_ns "$pid"))); done
  stop_all
  awk -v ns=$((b - a)) -v s="$measure_s" -v n="$many" -v l="$label:" \
    'BEGIN { printf "%-22s %d nodes announcing every 60 s: %.3f%% of one core per node\n", l, n, ns / (s * 1e9) * 100 / n }'
  tail -n +"$((mark + 1))" "$work/$tag/trace" | python3 "$root/bench/trace_outcomes.py" ""
}

echo "pondra: $pondra"
machine_load
for i in "${!labels[@]}"; do count_mesh "${labels[$i]}" "${libdirs[$i]}" "$i"; done
for i in "${!labels[@]}"; do cpu_many "${labels[$i]}" "${libdirs[$i]}" "$i"; done
