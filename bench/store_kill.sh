#!/usr/bin/env bash
# Kills one pondra node with SIGKILL at random moments while a writer keeps
# changing its stores over the door (name, LoRa settings, auth list; an
# announce burst and a host reset now and then, which save the duty
# ledger), and checks after every restart that each store holds the last
# value the writer saw acknowledged or the one it was writing when the node
# died: never a corrupt record, never a silent return to the default. The
# identity must never change, and the airtime in the ledger never go back.
# Runs outside CI:
#
#   bench/store_kill.sh                  200 kills on the release build
#   KILLS=50 PONDRA=... QVCFG=... bench/store_kill.sh
#
# Prints one line per failed check and a summary; exits non-zero on any.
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
kills=${KILLS:-200}
max_wait_ms=${MAX_WAIT_MS:-2500}

work=$(mktemp -d "${TMPDIR:-/tmp}/store-kill.XXXXXX")
export CALVOR_DIR=$work/ether
mkdir -m 0700 "$CALVOR_DIR"
dir=$work/node
door=$dir/kiss
mkdir -p "$dir"
node_pid=
writer_pid=
cleanup() {
  trap - INT TERM EXIT
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  [ -n "$node_pid" ] && kill -9 "$node_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "${KEEP:-0}" = 1 ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup INT TERM EXIT

q() { QVCFG_TIMEOUT_MS=1500 "$qvcfg" "$@" 2>/dev/null; }
# The writer's commands run in the background so that the kill can end the
# one in flight too: none may land on the next boot.
w() {
  QVCFG_TIMEOUT_MS=1500 "$qvcfg" "$@" >/dev/null 2>&1 &
  echo $! >"$work/child"
  wait $!
}

boot=0
start_node() {
  boot=$((boot + 1))
  log=$work/boot-$boot.log
  PONDRA_NODE_ID=1 PONDRA_NODE_DIR="$dir" PONDRA_ETHER=kill PONDRA_DOOR=unix PONDRA_BOOT_SPREAD_MS=1 \
    "$pondra" >"$log" 2>&1 </dev/null &
  node_pid=$!
  local _
  for _ in $(seq 1 300); do
    grep -q 'boot announce in' "$log" 2>/dev/null && [ -S "$door" ] && return 0
    kill -0 "$node_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "boot $boot: the node did not come up; see $log" >&2
  KEEP=1
  exit 1
}

# The writer: each write is logged as "try STORE VALUE" before and
# "ok STORE VALUE" after its acknowledgement.
writer() {
  local round=$1 n=0 base=$((round * 100))
  exec >>"$work/writes.log"
  while :; do
    n=$((n + 1))
    local v=$((base + n))
    if [ "$n" = 1 ] && [ $((round % 4)) = 0 ]; then
      w announce "$door" now || true
      sleep 0.3
      echo "air $(read_airtime_ms)"
      w reboot "$door"
    fi
    echo "try name k$v"
    w name "$door" set "k$v" && echo "ok name k$v"
    local f=$((869450000 + (v % 6) * 25000))
    echo "try freq $f"
    w set "$door" --freq-hz "$f" && echo "ok freq $f"
    local key
    key=$(printf '%032x' "$v")
    echo "try auth -"
    w auth "$door" clear && echo "ok auth -"
    echo "try auth $key"
    w auth "$door" add "$key" && echo "ok auth $key"
  done
}

# allowed STORE: the values the store may hold now, one a line.
allowed() {
  awk -v s="$1" -v init="$2" '
    $2 == s && ($1 == "ok" || $1 == "seen") { last = $3; pending = "" }
    $2 == s && $1 == "try" { pending = $3 }
    END { print (last == "" ? init : last); if (pending != "") print pending }' "$work/writes.log"
}

read_name() { q name "$door" get | sed -n 's/^name: //p'; }
read_freq() { q get "$door" | sed -n 's/^freq *: \([0-9]*\) Hz.*/\1/p'; }
read_auth() { local a; a=$(q auth "$door" list | grep -E '^[0-9a-f]{32}$' | head -1); echo "${a:--}"; }
read_id() { q addr "$door" | sed -n 's/^identity fp *: \([0-9a-f]*\).*/\1/p'; }
read_airtime_ms() { q duty "$door" get | sed -n 's/^airtime *: \([0-9]*\)\.\([0-9]*\) s.*/\1\2/p' | sed 's/^0*//;s/^$/0/'; }

failures=0
fail() {
  failures=$((failures + 1))
  echo "boot $boot: $*"
}

check() {
  local name freq auth id air
  # Records the node found unreadable at boot and fell back from.
  if grep -E 'invalid —|unreadable' "$log" >/dev/null; then
    fail "store fallback at boot: $(grep -E 'invalid —|unreadable' "$log" | head -3 | tr '\n' ' ')"
  fi
  name=$(read_name)
  allowed name "$init_name" | grep -qxF -- "$name" || fail "name '$name' not in {$(allowed name "$init_name" | tr '\n' ' ')}"
  freq=$(read_freq)
  allowed freq "$init_freq" | grep -qxF -- "$freq" || fail "freq '$freq' not in {$(allowed freq "$init_freq" | tr '\n' ' ')}"
  auth=$(read_auth)
  allowed auth - | grep -qxF -- "$auth" || fail "auth '$auth' not in {$(allowed auth - | tr '\n' ' ')}"
  id=$(read_id)
  [ "$id" = "$identity" ] || fail "identity $id, was $identity"
  # What the node holds in memory and never saved may be lost; what it
  # held when it saved the ledger for a reset it carried out may not.
  air=$(read_airtime_ms)
  if [ -z "$air" ]; then
    fail "duty ledger unreadable over the door"
  elif [ "$air" -lt "$airtime" ]; then
    fail "airtime $air ms, below the $airtime ms saved at a reset"
  fi
  # What the boot showed is the value from now on.
  { echo "seen name $name"; echo "seen freq $freq"; echo "seen auth $auth"; } >>"$work/writes.log"
}

: >"$work/writes.log"
start_node
init_name=$(read_name)
init_freq=$(read_freq)
identity=$(read_id)
airtime=0
resets=0
[ -n "$identity" ] && [ -n "$init_name" ] && [ -n "$init_freq" ] || { echo "cannot read the first boot's stores" >&2; exit 1; }
echo "store_kill: $kills kills, waits up to ${max_wait_ms} ms, node $pondra"
machine_load

started=$(date +%s)
for round in $(seq 1 "$kills"); do
  writer "$round" &
  writer_pid=$!
  sleep "$(awk -v r="$RANDOM" -v m="$max_wait_ms" 'BEGIN { printf "%.3f", (r % m) / 1000 }')"
  reset=0
  kill -0 "$node_pid" 2>/dev/null || reset=1
  kill -9 "$node_pid" 2>/dev/null || true
  kill -9 "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  [ -s "$work/child" ] && kill -9 "$(cat "$work/child")" 2>/dev/null || true
  wait "$node_pid" 2>/dev/null || true
  writer_pid=
  if [ "$reset" = 1 ]; then
    # The node ended itself: the reset it was asked for saved the ledger.
    saved=$(awk '$1 == "air" && $2 != "" { a = $2 } END { print a }' "$work/writes.log")
    [ -n "$saved" ] && [ "$saved" -gt "$airtime" ] && airtime=$saved
    resets=$((resets + 1))
  fi
  start_node
  check
done

writes=$(grep -c '^ok ' "$work/writes.log" || true)
echo "store_kill: $kills kills, $writes acknowledged writes, $resets resets, $failures failed checks, $(( $(date +%s) - started )) s"
[ "$failures" = 0 ]
