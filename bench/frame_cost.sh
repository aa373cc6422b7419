#!/usr/bin/env bash
# What one received frame costs a simulated pondra node, for two builds side
# by side in one run: BEFORE (another release build) and this tree.
#
#  1. Ten nodes on one ether, all in range, through their boot bursts (event
#     wait and poll-skip on), against the same ten nodes with every pair out
#     of range, all four meshes at once. Per received frame: the CPU, the
#     wakes of the engine thread and of the radio library's thread (their
#     voluntary context switches), and, in a second pass under strace -f -c,
#     the system calls. Frames decoded per node.
#  2. A station sending back-to-back 200-byte frames at SF5 and 500 kHz to
#     three listeners: the share of a core each listener takes, and the
#     frames each decoded.
#  3. A collision domain of MANY nodes (all in range) announcing every 60 s:
#     the CPU per node, and the trace's reception outcomes counted by kind.
#
#   BEFORE_BUILD=/path/to/other/build/release bench/frame_cost.sh
#   BEFORE=<git revision> bench/frame_cost.sh      (builds it in a temp dir)
#   MESH_S=60 PAIR_S=30 MANY=100 MEASURE_S=120 ...
#
# Run by hand from the release build (cmake --preset release). Needs strace
# and python3. Each figure line says what the machine's load was.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

command -v strace >/dev/null || { echo "needs strace" >&2; exit 1; }
mesh_n=10
mesh_s=${MESH_S:-60}
pair_s=${PAIR_S:-30}
many=${MANY:-100}
measure_s=${MEASURE_S:-120}

work=$(mktemp -d "${TMPDIR:-/tmp}/frame-cost.XXXXXX")
pids=()
cleanup() {
  trap - INT TERM EXIT
  stop_all
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
stop_all() {
  local pid
  # A node under strace is the tracer's child: end the node itself.
  for pid in "${pids[@]}"; do pkill -P "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap cleanup INT TERM EXIT

if [ -z "${PONDRA:-}" ]; then
  cmake --preset release -DORVANE_TESTS=OFF >/dev/null
  cmake --build --preset release -j 2 --target pondra qvcfg >/dev/null
fi
after_pondra=${PONDRA:-$root/build/release/pondra/pondra}
qvcfg=${QVCFG:-$root/build/release/tools/qvcfg/qvcfg}
before_pondra=
if [ -n "${BEFORE_BUILD:-}" ]; then
  before_pondra=$BEFORE_BUILD/pondra/pondra
elif [ -n "${BEFORE:-}" ]; then
  mkdir -p "$work/before-src"
  git archive "$BEFORE" | tar -x -C "$work/before-src"
  cmake -S "$work/before-src" -B "$work/before-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_SANITIZE=OFF -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
  cmake --build "$work/before-build" -j 2 --target pondra >/dev/null
  before_pondra=$work/before-build/pondra/pondra
fi
labels=()
binaries=()
if [ -n "$before_pondra" ]; then
  labels+=(before)
  binaries+=("$before_pondra")
fi
labels+=(after)
binaries+=("$after_pondra")

load() { cut -d' ' -f1-3 /proc/loadavg; }

# start_node <ether dir> <id> <pondra> <env...> -- <prefix...>: pid in last_pid.
start_node() {
  local ether=$1 id=$2 bin=$3 dir=$1/node$2
  shift 3
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  mkdir -p "$dir"
  env CALVOR_DIR="$ether/reg" CALVOR_TRACE="$ether/trace" CALVOR_SEED=7 CALVOR_LINKS="$ether/links" \
    PONDRA_SEED="$id" PONDRA_NODE_ID="$id" PONDRA_NODE_DIR="$dir" PONDRA_ETHER=bench PONDRA_DOOR=unix \
    PONDRA_EVENT_WAKE=1 PONDRA_POLL_SKIP=1 "${envs[@]}" "$@" "$bin" >"$dir/stdout.log" 2>&1 </dev/null &
  last_pid=$!
  pids+=("$last_pid")
}

# new_ether <dir> <nodes> <loss dB or off>: its registry and link table.
new_ether() {
  mkdir -p "$1/reg"
  chmod 0700 "$1/reg"
  awk -v n="$2" -v l="$3" 'BEGIN { for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) print i, j, l }' >"$1/links"
}

wait_log() {
  local file=$1 text=$2 _
  for _ in $(seq 1 1200); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.25
  done
  echo "never saw '$text' in $file" >&2
  return 1
}

# Every thread's CPU, and voluntary switches by thread name, of one process.
sample() {
  local pid=$1 t ns name sw
  for t in /proc/"$pid"/task/*; do
    read -r ns _ <"$t/schedstat" 2>/dev/null || continue
    name=$(cat "$t/comm" 2>/dev/null || echo '?')
    sw=$(awk '/^voluntary_ctxt_switches/ { print $2 }' "$t/status" 2>/dev/null || echo 0)
    echo "$pid $name $ns $sw"
  done
}

# The trace's reception counts: per node decoded, and all receptions heard.
trace_counts() {
  python3 - "$1" <<'EOF'
import collections, json, sys
decoded = collections.Counter()
heard = 0
for line in open(sys.argv[1]) if __import__("os").path.exists(sys.argv[1]) else []:
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("event") != "rx" or j.get("outcome") in ("no_link", "dropped"):
        continue
    heard += 1
    if j.get("outcome") == "decoded":
        decoded[j["node"]] += 1
print(heard, " ".join(str(decoded[n]) for n in sorted(decoded)) or "-")
EOF
}

# --- 1. the ten-node mesh

mesh_run() {
  local traced=$1 i kind ether id
  local -A mesh_pids=()
  for i in "${!labels[@]}"; do
    for kind in in out; do
      ether=$work/mesh$traced-$i-$kind
      new_ether "$ether" "$mesh_n" "$([ $kind = in ] && echo 90 || echo off)"
      for id in $(seq 1 "$mesh_n"); do
        if [ "$traced" = 1 ]; then
          start_node "$ether" "$id" "${binaries[$i]}" PONDRA_BOOT_SPREAD_MS=10000 -- \
            strace -f -c -o "$ether/node$id.strace"
        else
          start_node "$ether" "$id" "${binaries[$i]}" PONDRA_BOOT_SPREAD_MS=10000 --
        fi
        mesh_pids[$i-$kind]+=" $last_pid"
      done
    done
  done
  sleep "$mesh_s"
  local key pid
  if [ "$traced" = 0 ]; then
    for key in "${!mesh_pids[@]}"; do
      for pid in ${mesh_pids[$key]}; do sample "$pid"; done >"$work/mesh0-$key.sample"
    done
  fi
  stop_all
}

mesh_report() {
  local i in_counts
  for i in "${!labels[@]}"; do
    in_counts=$(trace_counts "$work/mesh0-$i-in/trace")
    python3 - "${labels[$i]}" "$work" "$i" "$in_counts" "$(trace_counts "$work/mesh1-$i-in/trace")" <<'EOF'
import glob, sys
label, work, i, counts, traced_counts = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
heard = int(counts.split()[0])
decoded = counts.split(" ", 1)[1]
def sample(kind):
    cpu = 0
    wakes = {}
    for line in open("%s/mesh0-%s-%s.sample" % (work, i, kind)):
        pid, name, ns, sw = line.split()
        cpu += int(ns)
        wakes[name] = wakes.get(name, 0) + int(sw)
    return cpu, wakes
def calls(kind):
    by_name = {}
    for p in glob.glob("%s/mesh1-%s-%s/node*.strace" % (work, i, kind)):
        for line in open(p):
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit():
                by_name[parts[-1]] = by_name.get(parts[-1], 0) + int(parts[3])
    return by_name
cin, win = sample("in")
cout, wout = sample("out")
f = max(heard, 1)
theard = max(int(traced_counts.split()[0]), 1)
cin_calls, cout_calls = calls("in"), calls("out")
extra = {k: (cin_calls.get(k, 0) - cout_calls.get(k, 0)) / theard for k in cin_calls if k != "total"}
top = sorted(extra.items(), key=lambda kv: -kv[1])[:6]
print("%-7s mesh of 10: %5d receptions heard; per received frame: CPU %.3f ms, system calls %.1f,"
      " wakes of the engine thread %.2f, of the radio thread %.2f" % (
          label, heard, (cin - cout) / f / 1e6, (cin_calls.get("total", 0) - cout_calls.get("total", 0)) / theard,
          (win.get("pondra", 0) - wout.get("pondra", 0)) / f, (win.get("calvor", 0) - wout.get("calvor", 0)) / f))
print("%-7s system calls per frame by kind: %s" % ("", ", ".join("%s %.1f" % kv for kv in top)))
print("%-7s frames decoded per node: %s" % ("", decoded))
EOF
  done
}

# --- 2. back-to-back frames from one station

pair_run() {
  local i ether id
  local -A pair_pids=()
  for i in "${!labels[@]}"; do
    ether=$work/pair-$i
    new_ether "$ether" 4 90
    for id in 1 2 3 4; do
      start_node "$ether" "$id" "${binaries[$i]}" PONDRA_BOOT_SPREAD_MS=0 --
      pair_pids[$i]+=" $last_pid"
    done
  done
  for i in "${!labels[@]}"; do
    ether=$work/pair-$i
    for id in 1 2 3 4; do
      wait_log "$ether/node$id/stdout.log" "boot announce in"
      "$qvcfg" set "$ether/node$id/kiss" --freq-hz 866500000 --bw-hz 500000 --sf 5 >/dev/null
    done
    "$qvcfg" duty "$ether/node1/kiss" off >/dev/null
  done
  # The retune announces go out within a few seconds; then the sender talks.
  sleep 8
  local senders=()
  for i in "${!labels[@]}"; do
    python3 - "$work/pair-$i/node1/kiss" "$((pair_s + 5))" <<'EOF' &
import socket, sys, time
FEND, FESC = 0xC0, 0xDB
def frame(cmd, data):
    out = bytearray([FEND, cmd])
    for b in data:
        out += bytes([FESC, 0xDC]) if b == FEND else bytes([FESC, 0xDD]) if b == FESC else bytes([b])
    return bytes(out + bytes([FEND]))
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(10)
buf = bytearray()
def wait_cmd(cmd):
    global buf
    while True:
        while buf.count(FEND) >= 2:
            a = buf.index(FEND)
            b = buf.index(FEND, a + 1)
            body, buf = buf[a + 1:b], buf[b:]
            if body and body[0] == cmd:
                return
            if not body:
                continue
        buf += s.recv(4096)
s.sendall(frame(0x08, bytes([0x73])))
wait_cmd(0x08)
end = time.monotonic() + float(sys.argv[2])
n = 0
while time.monotonic() < end:
    packet = bytes([0, 0]) + bytes(range(0xA0, 0xB0)) + bytes([0]) + bytes((n * 7 + k) & 0xFF for k in range(181))
    s.sendall(frame(0x00, packet))
    wait_cmd(0x0F)
    n += 1
EOF
    senders+=($!)
  done
  sleep 5
  local key pid
  for key in "${!pair_pids[@]}"; do
    for pid in ${pair_pids[$key]}; do sample "$pid"; done >"$work/pair-$key.a"
  done
  local mark=()
  for i in "${!labels[@]}"; do mark+=("$(wc -l <"$work/pair-$i/trace")"); done
  sleep "$pair_s"
  for key in "${!pair_pids[@]}"; do
    for pid in ${pair_pids[$key]}; do sample "$pid"; done >"$work/pair-$key.b"
  done
  echo "        machine load while measured: $(load)"
  for i in "${!labels[@]}"; do
    tail -n +"$((mark[i] + 1))" "$work/pair-$i/trace" >"$work/pair-$i/trace.measured"
    python3 - "${labels[$i]}" "$work/pair-$i" "$pair_s" "${pair_pids[$i]}" \
      "$(trace_counts "$work/pair-$i/trace.measured")" <<'EOF'
import sys
label, base, secs, pids, counts = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4].split(), sys.argv[5]
def cpu(path):
    out = {}
    for line in open(path):
        pid, name, ns, sw = line.split()
        out[pid] = out.get(pid, 0) + int(ns)
    return out
a, b = cpu(base + ".a"), cpu(base + ".b")
listeners = pids[1:]
shares = ["%.1f%%" % ((b.get(p, 0) - a.get(p, 0)) / (secs * 1e9) * 100) for p in listeners]
sender = (b.get(pids[0], 0) - a.get(pids[0], 0)) / (secs * 1e9) * 100
print("%-7s back-to-back 200-byte frames at SF5/500 kHz: each listener takes %s of a core (sender %.1f%%);"
      " frames decoded per listener %s" % (label, ", ".join(shares), sender, counts.split(" ", 1)[1]))
EOF
  done
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_all
}

# --- 3. the collision domain

many_run() {
  local i ether id
  local -A many_pids=()
  for i in "${!labels[@]}"; do
    ether=$work/many-$i
    new_ether "$ether" "$many" 90
    for id in $(seq 1 "$many"); do
      start_node "$ether" "$id" "${binaries[$i]}" PONDRA_BOOT_SPREAD_MS=20000 --
      many_pids[$i]+=" $last_pid"
    done
  done
  for i in "${!labels[@]}"; do
    for id in $(seq 1 "$many"); do
      wait_log "$work/many-$i/node$id/stdout.log" "boot announce in"
      "$qvcfg" announce "$work/many-$i/node$id/kiss" interval set 60 >/dev/null
    done
  done
  for i in "${!labels[@]}"; do
    for id in $(seq 1 "$many"); do wait_log "$work/many-$i/node$id/stdout.log" "announcing after boot"; done
  done
  # The boot bursts are over 10 s after the last of them began.
  sleep 10
  local key pid mark=()
  for i in "${!labels[@]}"; do mark+=("$(wc -l <"$work/many-$i/trace")"); done
  for key in "${!many_pids[@]}"; do
    for pid in ${many_pids[$key]}; do sample "$pid"; done >"$work/many-$key.a"
  done
  sleep "$measure_s"
  for key in "${!many_pids[@]}"; do
    for pid in ${many_pids[$key]}; do sample "$pid"; done >"$work/many-$key.b"
  done
  echo "        machine load while measured: $(load)"
  for i in "${!labels[@]}"; do
    tail -n +"$((mark[i] + 1))" "$work/many-$i/trace" | python3 -c '
import collections, json, sys
label, base, secs, n = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
def cpu(path):
    return sum(int(line.split()[2]) for line in open(path))
share = (cpu(base + ".b") - cpu(base + ".a")) / (secs * 1e9) * 100 / n
c = collections.Counter()
for line in sys.stdin:
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("event") == "rx":
        c[j["outcome"]] += 1
    elif j.get("event") == "tx":
        c["(frames sent)"] += 1
print("%-7s %d nodes announcing every 60 s: %.4f%% of one core per node" % (label, n, share))
print("%-7s outcomes while measured: %s" % ("", ", ".join("%s %d" % kv for kv in sorted(c.items()))))
' "${labels[$i]}" "$work/many-$i" "$measure_s" "$many"
  done
  stop_all
}

for i in "${!labels[@]}"; do echo "${labels[$i]}: ${binaries[$i]}"; done
echo "machine: $(nproc) cores"
[ -z "${SKIP_MESH:-}" ] && {
  mesh_run 0
  echo "        machine load after the CPU pass: $(load)"
  mesh_run 1
  mesh_report
}
[ -z "${SKIP_PAIR:-}" ] && pair_run
[ -z "${SKIP_MANY:-}" ] && many_run
exit 0
