#!/usr/bin/env bash
# How long a node takes to answer a request that arrives behind a backlog of
# host bytes on its door socket: 1, 16 and 64 KiB of filler (no frame in it)
# written in one go with a detect request at its end, timed from the write
# to the reply; the median of a few runs, with the plain engine wait and
# with PONDRA_EVENT_WAKE=1. Measures whatever build it is given. Run by
# hand, on a quiet machine, from the release build:
#
#   bench/door_backlog.sh                 builds build/release and measures
#   PONDRA=path/to/pondra bench/door_backlog.sh
#   RUNS=5 SIZES_KIB="1 4 16 64" bench/door_backlog.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/machine.sh

pondra=${PONDRA:-}
if [ -z "$pondra" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target pondra >/dev/null
  pondra=$PWD/build/release/pondra/pondra
fi
runs=${RUNS:-3}
sizes=${SIZES_KIB:-1 16 64}
settle_s=${SETTLE_S:-5}
timeout_s=${TIMEOUT_S:-300}

work=$(mktemp -d "${TMPDIR:-/tmp}/door-backlog.XXXXXX")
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

# answer_ms <door> <bytes>: one backlog and the time to its answer, in ms
# ("timeout" when none came).
answer_ms() {
  python3 - "$1" "$2" "$timeout_s" <<'PY'
import socket, sys, time
path, size, limit = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
detect = bytes([0xC0, 0x08, 0x73, 0xC0])
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(path)
t0 = time.monotonic()
s.sendall(b"A" * size + detect)
seen = b""
while True:
    left = t0 + limit - time.monotonic()
    if left <= 0:
        print("timeout")
        break
    s.settimeout(left)
    try:
        chunk = s.recv(4096)
    except socket.timeout:
        continue
    if not chunk:
        print("closed")
        break
    seen = seen[-1:] + chunk
    # Escaping keeps C0 out of frame data: C0 08 opens the detect reply.
    if b"\xc0\x08" in seen:
        print("%.1f" % ((time.monotonic() - t0) * 1000))
        break
s.close()
PY
}

# median of the numbers on standard input; "timeout" if any run had none.
median() {
  awk '/^[0-9.]+$/ { v[++n] = $1; next } { bad = $1 } END {
    if (bad != "") { print bad; exit }
    if (n == 0) { print "n/a"; exit }
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }'
}

echo "pondra: $pondra"
machine_load
echo "runs:   $runs per size, answers given up after $timeout_s s"
for mode in plain-wait event-wake; do
  if [ "$mode" = event-wake ]; then
    start_node "$mode" PONDRA_EVENT_WAKE=1
  else
    start_node "$mode"
  fi
  # The boot burst goes by; then the node only listens.
  sleep "$settle_s"
  for kib in $sizes; do
    : >"$work/$mode.$kib"
    for _ in $(seq 1 "$runs"); do
      answer_ms "$door" $((kib * 1024)) >>"$work/$mode.$kib"
    done
    printf '%-12s backlog %3s KiB: answered in %10s ms (median)\n' "$mode" "$kib" "$(median <"$work/$mode.$kib")"
  done
  kill "$node_pid"
  wait "$node_pid" 2>/dev/null || true
  node_pid=
done
