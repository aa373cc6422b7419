#!/usr/bin/env bash
# What one received frame costs a simulated pondra node, for any number of
# builds side by side: every round runs all of them at once, the order they
# start in turning from round to round, and the figures are the medians over
# the rounds.
#
#  1. Ten nodes on one ether, all in range, through their boot bursts (event
#     wait and poll-skip on), against the same ten nodes with every pair out
#     of range. Per received frame: the CPU, and, in a second pass under
#     strace -ff, the system calls and the timer wakes (sleeps, and polls
#     that ended by their timeout) of each thread. Frames decoded per node,
#     and the trace's outcomes. Run on a quiet machine and again with a busy
#     loop on every core, which the benchmark starts and stops itself.
#  2. A station sending back-to-back 200-byte frames at SF5 and 500 kHz to
#     three listeners: the share of a core each listener takes, and the
#     frames each decoded (once, quiet).
#  3. A collision domain of MANY nodes (all in range) announcing every 60 s:
#     the CPU per node, and the trace's reception outcomes counted by kind
#     (every round, quiet).
#
# Outcomes of the later builds are held against the first build's over the
# rounds: the mean frames decoded per node within the first build's range
# widened by 5 %, collisions and frames missed while not listening no more
# than its highest plus 10 %.
#
#   bench/frame_cost.sh [LABEL=BUILD_DIR | LABEL=@REVISION] ...
#     BUILD_DIR is a release build (holding pondra/pondra); @REVISION is a git
#     revision built in a temp dir. Without arguments: BEFORE (a revision) or
#     BEFORE_BUILD (a build dir) if given, then this tree as "after".
#   ROUNDS=3 LOAD=both|quiet|loaded MESH_S=60 PAIR_S=30 MANY=100 MEASURE_S=120
#   SKIP_MESH=1 SKIP_PAIR=1 SKIP_MANY=1 KEEP=1
#
# Run by hand from the release build (cmake --preset release). Needs strace
# and python3. Each figure says what the machine's load was.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

command -v strace >/dev/null || { echo "needs strace" >&2; exit 1; }
mesh_n=10
rounds=${ROUNDS:-3}
mesh_s=${MESH_S:-60}
pair_s=${PAIR_S:-30}
many=${MANY:-100}
measure_s=${MEASURE_S:-120}
load_modes=${LOAD:-both}

work=$(mktemp -d "${TMPDIR:-/tmp}/frame-cost.XXXXXX")
pids=()
hogs=()
cleanup() {
  trap - INT TERM EXIT
  stop_all
  stop_hogs
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
stop_all() {
  local pid
  # A node under strace is the tracer's child: end the node itself.
  for pid in "${pids[@]}"; do pkill -P "$pid" 2>/dev/null || true; kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}
start_hogs() {
  local c
  for c in $(seq 1 "$(nproc)"); do
    bash -c 'while :; do :; done' &
    hogs+=($!)
  done
}
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap cleanup EXIT
# A stopped benchmark ends here, its nodes and busy loops with it.
trap 'cleanup; exit 130' INT TERM

build_revision() {
  local rev=$1 dir=$work/rev-$2
  mkdir -p "$dir/src"
  git archive "$rev" | tar -x -C "$dir/src"
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DORVANE_SANITIZE=OFF -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF >/dev/null
  cmake --build "$dir/build" -j 2 --target pondra >/dev/null
  echo "$dir/build/pondra/pondra"
}

labels=()
binaries=()
add_build() {
  local label=$1 where=$2
  labels+=("$label")
  if [ "${where#@}" != "$where" ]; then
    binaries+=("$(build_revision "${where#@}" "${#labels[@]}")")
  else
    binaries+=("$where/pondra/pondra")
  fi
}
if [ $# -gt 0 ]; then
  for arg in "$@"; do add_build "${arg%%=*}" "${arg#*=}"; done
else
  if [ -n "${BEFORE_BUILD:-}" ]; then
    add_build before "$BEFORE_BUILD"
  elif [ -n "${BEFORE:-}" ]; then
    add_build before "@$BEFORE"
  fi
  if [ -z "${PONDRA:-}" ]; then
    cmake --preset release -DORVANE_TESTS=OFF >/dev/null
    cmake --build --preset release -j 2 --target pondra qvcfg >/dev/null
  fi
  labels+=(after)
  binaries+=("${PONDRA:-$root/build/release/pondra/pondra}")
fi
qvcfg=${QVCFG:-$root/build/release/tools/qvcfg/qvcfg}
for b in "${binaries[@]}"; do [ -x "$b" ] || { echo "no pondra at $b" >&2; exit 1; }; done
nb=${#labels[@]}

load() { cut -d' ' -f1-3 /proc/loadavg; }

# The builds' indexes in the order round r starts them.
order() {
  local r=$1 k
  for k in $(seq 0 $((nb - 1))); do echo $(((k + r) % nb)); done
}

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

# sample_at_set_up <pid> <stdout log> <out file> ...: each process's
# threads as sample() gives them, appended to its out file the moment its
# log shows the end of its set-up.
sample_at_set_up() {
  python3 - "$@" <<'EOF'
import glob, sys, time
args = sys.argv[1:]
left = [args[i:i + 3] for i in range(0, len(args), 3)]
for _, _, out in left:
    open(out, "w").close()
deadline = time.monotonic() + 300
while left and time.monotonic() < deadline:
    still = []
    for pid, log, out in left:
        try:
            seen = "[boot] polls that cannot act" in open(log, errors="replace").read()
        except OSError:
            seen = False
        if not seen:
            still.append((pid, log, out))
            continue
        lines = []
        for t in glob.glob("/proc/%s/task/*" % pid):
            try:
                ns = open(t + "/schedstat").read().split()[0]
                name = open(t + "/comm").read().strip()
                sw = [l.split()[1] for l in open(t + "/status") if l.startswith("voluntary_ctxt_switches")][0]
            except (OSError, IndexError):
                continue
            lines.append("%s %s %s %s\n" % (pid, name, ns, sw))
        with open(out, "a") as f:
            f.writelines(lines)
    left = still
    time.sleep(0.01)
EOF
}

# Thread id and name of every thread of the pondra processes under strace.
thread_names() {
  local tracer child t
  for tracer in "$@"; do
    for child in $(pgrep -P "$tracer" 2>/dev/null); do
      for t in /proc/"$child"/task/*; do echo "${t##*/} $(cat "$t/comm" 2>/dev/null || echo '?')"; done
    done
  done
}

# --- 1. the ten-node mesh

# mesh_run <round> <quiet|loaded> <traced 0|1>
mesh_run() {
  local r=$1 mode=$2 traced=$3 i kind ether id tag
  local -A mesh_pids=()
  for i in $(order "$r"); do
    for kind in in out; do
      tag=$mode-$r-$traced-$i-$kind
      ether=$work/mesh-$tag
      new_ether "$ether" "$mesh_n" "$([ $kind = in ] && echo 90 || echo off)"
      for id in $(seq 1 "$mesh_n"); do
        if [ "$traced" = 1 ]; then
          start_node "$ether" "$id" "${binaries[$i]}" PONDRA_BOOT_SPREAD_MS=10000 -- \
            strace -ff -qq -e signal=none -o "$ether/node$id.strace"
        else
          start_node "$ether" "$id" "${binaries[$i]}" PONDRA_BOOT_SPREAD_MS=10000 --
        fi
        mesh_pids[$i-$kind]+=" $last_pid"
      done
    done
  done
  local key pid
  if [ "$traced" = 0 ]; then
    # Start-up (linking, keys, the store) is not what a frame costs: the CPU
    # is counted from the end of each node's set-up, taken as it is seen.
    local watched=()
    for key in "${!mesh_pids[@]}"; do
      id=0
      for pid in ${mesh_pids[$key]}; do
        id=$((id + 1))
        watched+=("$pid" "$work/mesh-$mode-$r-0-$key/node$id/stdout.log" "$work/mesh-$mode-$r-0-$key/start")
      done
    done
    sample_at_set_up "${watched[@]}"
  fi
  sleep "$mesh_s"
  for key in "${!mesh_pids[@]}"; do
    if [ "$traced" = 0 ]; then
      for pid in ${mesh_pids[$key]}; do sample "$pid"; done >"$work/mesh-$mode-$r-0-$key/sample"
    else
      # shellcheck disable=SC2086
      thread_names ${mesh_pids[$key]} >"$work/mesh-$mode-$r-1-$key/threads"
    fi
  done
  echo "$(load)" >"$work/mesh-$mode-$r-$traced.load"
  stop_all
}

mesh_report() {
  python3 - "$work" "$rounds" "$load_modes" "${labels[@]}" <<'EOF'
import collections, glob, json, os, re, statistics, sys
work, rounds, modes_arg, labels = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
modes = ["quiet", "loaded"] if modes_arg == "both" else [modes_arg]
CALL = re.compile(r"^(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>)")
SLEEPS = {"clock_nanosleep", "nanosleep"}
POLLS = {"poll", "ppoll", "epoll_wait", "epoll_pwait", "select", "pselect6"}
TIMERFD = re.compile(r"^timerfd_create\(.*\) = (\d+)$")

def outcomes(trace):
    decoded, c, heard = collections.Counter(), collections.Counter(), 0
    if os.path.exists(trace):
        for line in open(trace):
            try:
                j = json.loads(line)
            except ValueError:
                continue
            if j.get("event") != "rx" or j.get("outcome") in ("no_link", "dropped"):
                continue
            heard += 1
            c[j["outcome"]] += 1
            if j["outcome"] == "decoded":
                decoded[j["node"]] += 1
    return heard, decoded, c

def cpu(base):
    total = lambda f: sum(int(l.split()[2]) for l in open(base + f))
    return total("/sample") - total("/start")

def calls(base):
    # Per thread name: all calls, and the calls that ended by a timer.
    names = {}
    if os.path.exists(base + "/threads"):
        for l in open(base + "/threads"):
            tid, name = l.split(None, 1)
            names[tid] = name.strip()
    total, timer = collections.Counter(), collections.Counter()
    by_kind = collections.Counter()
    # A poll woken by a timerfd (the library's, which its thread arms to
    # wake the host) ended by a timer too.
    timer_fds = {}
    for p in glob.glob(base + "/node*.strace.*"):
        for line in open(p):
            m = TIMERFD.match(line)
            if m:
                timer_fds[p.rsplit(".", 1)[0]] = m.group(1)
    for p in glob.glob(base + "/node*.strace.*"):
        name = names.get(p.rsplit(".", 1)[1], "?")
        tfd = timer_fds.get(p.rsplit(".", 1)[0])
        by_timerfd = re.compile(r"= \d+ \(\[\{fd=%s, revents=POLLIN\}\]" % tfd) if tfd else None
        for line in open(p):
            if "<unfinished ...>" in line:
                continue
            m = CALL.match(line)
            if not m:
                continue
            sc = m.group(1)
            total[name] += 1
            by_kind[sc] += 1
            ret = line.rsplit("=", 1)[-1].strip()
            if (sc in SLEEPS and ret.startswith("0")) or (sc in POLLS and ret.startswith("0 (Timeout)")) or \
               (sc == "futex" and "ETIMEDOUT" in ret) or (sc in POLLS and by_timerfd and by_timerfd.search(line)):
                timer[name] += 1
    return total, timer, by_kind

def med(xs):
    return statistics.median(xs) if xs else float("nan")

figures = {}
for mode in modes:
    for r in range(rounds):
        for i, label in enumerate(labels):
            f = figures.setdefault((mode, i), collections.defaultdict(list))
            base = "%s/mesh-%s-%d-0-%d" % (work, mode, r, i)
            heard, decoded, c = outcomes(base + "-in/trace")
            fr = max(heard, 1)
            f["cpu"].append((cpu(base + "-in") - cpu(base + "-out")) / fr / 1e6)
            f["heard"].append(heard)
            f["decoded"].append(decoded)
            f["collision"].append(c["collision"])
            f["not_listening"].append(c["not_listening"])
            tb = "%s/mesh-%s-%d-1-%d" % (work, mode, r, i)
            theard = max(outcomes(tb + "-in/trace")[0], 1)
            ti, wi, ki = calls(tb + "-in")
            to, wo, ko = calls(tb + "-out")
            for name in set(ti) | set(to):
                f["calls " + name].append((ti[name] - to[name]) / theard)
            for name in set(wi) | set(wo) | {"pondra", "calvor"}:
                f["timer " + name].append((wi[name] - wo[name]) / theard)
            f["timer all"].append((sum(wi.values()) - sum(wo.values())) / theard)
            f["calls all"].append((sum(ti.values()) - sum(to.values())) / theard)
            f["kinds"].append({k: (ki[k] - ko.get(k, 0)) / theard for k in ki})
    loads = [open("%s/mesh-%s-%d-%d.load" % (work, mode, r, t)).read().strip()
             for r in range(rounds) for t in (0, 1)]
    print("mesh of 10, %s machine (load after each pass: %s)" % (mode, "; ".join(loads)))
    for i, label in enumerate(labels):
        f = figures[(mode, i)]
        threads = sorted(k[6:] for k in f if k.startswith("calls ") and k != "calls all")
        print("  %-8s CPU per received frame %.3f ms (rounds: %s); receptions heard %s" % (
            label, med(f["cpu"]), " ".join("%.3f" % x for x in f["cpu"]), " ".join(map(str, f["heard"]))))
        print("  %-8s system calls per frame %.1f: %s" % ("", med(f["calls all"]), ", ".join(
            "%s %.1f" % (t, med(f["calls " + t])) for t in threads)))
        print("  %-8s timer wakes per frame %.2f: %s" % ("", med(f["timer all"]), ", ".join(
            "%s %.2f" % (t, med(f["timer " + t])) for t in threads if ("timer " + t) in f)))
        kinds = collections.defaultdict(list)
        for d in f["kinds"]:
            for k, v in d.items():
                kinds[k].append(v)
        top = sorted(((k, med(v)) for k, v in kinds.items()), key=lambda kv: -kv[1])[:8]
        print("  %-8s calls per frame by kind: %s" % ("", ", ".join("%s %.1f" % kv for kv in top)))
        for r, d in enumerate(f["decoded"]):
            print("  %-8s round %d frames decoded per node: %s; collisions %d, not listening %d" % (
                "", r + 1, " ".join(str(d[n]) for n in sorted(d)) or "-", f["collision"][r],
                f["not_listening"][r]))
    if len(labels) > 1:
        first = figures[(mode, 0)]
        means0 = [sum(d.values()) / 10 for d in first["decoded"]]
        for i in range(1, len(labels)):
            f = figures[(mode, i)]
            means = [sum(d.values()) / 10 for d in f["decoded"]]
            lo, hi = min(means0) * 0.95, max(means0) * 1.05
            ok = all(lo <= m <= hi for m in means) and max(f["collision"]) <= max(first["collision"]) * 1.1 \
                and max(f["not_listening"]) <= max(first["not_listening"]) * 1.1
            print("  %s against %s: CPU per frame %.2fx; mean decoded per node %s in [%.1f, %.1f];"
                  " collisions %s (at most %.1f), not listening %s (at most %.1f): %s" % (
                      labels[i], labels[0], med(f["cpu"]) / med(first["cpu"]),
                      " ".join("%.1f" % m for m in means), lo, hi, max(f["collision"]),
                      max(first["collision"]) * 1.1, max(f["not_listening"]),
                      max(first["not_listening"]) * 1.1, "outcomes alike" if ok else "OUTCOMES DIFFER"))
if len(modes) == 2:
    for i, label in enumerate(labels):
        q, l = med(figures[("quiet", i)]["cpu"]), med(figures[("loaded", i)]["cpu"])
        print("  %-8s CPU per frame loaded over quiet: %.2f" % (label, l / q if q else float("nan")))
EOF
}

# --- 2. back-to-back frames from one station

pair_run() {
  local i ether id
  local -A pair_pids=()
  for i in $(order 0); do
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
  echo "back-to-back 200-byte frames at SF5/500 kHz (load while measured: $(load))"
  for i in "${!labels[@]}"; do
    tail -n +"$((mark[i] + 1))" "$work/pair-$i/trace" >"$work/pair-$i/trace.measured"
    python3 - "${labels[$i]}" "$work/pair-$i" "$pair_s" "${pair_pids[$i]}" <<'EOF'
import collections, json, sys
label, base, secs, pids = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4].split()
def cpu(path):
    out = {}
    for line in open(path):
        pid, name, ns, sw = line.split()
        out[pid] = out.get(pid, 0) + int(ns)
    return out
decoded = collections.Counter()
for line in open(base + "/trace.measured"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("event") == "rx" and j.get("outcome") == "decoded":
        decoded[j["node"]] += 1
a, b = cpu(base + ".a"), cpu(base + ".b")
shares = ["%.1f%%" % ((b.get(p, 0) - a.get(p, 0)) / (secs * 1e9) * 100) for p in pids[1:]]
sender = (b.get(pids[0], 0) - a.get(pids[0], 0)) / (secs * 1e9) * 100
print("  %-8s each listener takes %s of a core (sender %.1f%%); frames decoded per listener %s" % (
    label, ", ".join(shares), sender, " ".join(str(decoded[n]) for n in sorted(decoded)) or "-"))
EOF
  done
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${senders[@]}"; do wait "$pid" 2>/dev/null || true; done
  stop_all
}

# --- 3. the collision domain

many_run() {
  local r=$1 i ether id
  local -A many_pids=()
  for i in $(order "$r"); do
    ether=$work/many-$r-$i
    new_ether "$ether" "$many" 90
    for id in $(seq 1 "$many"); do
      start_node "$ether" "$id" "${binaries[$i]}" PONDRA_BOOT_SPREAD_MS=20000 --
      many_pids[$i]+=" $last_pid"
    done
  done
  for i in "${!labels[@]}"; do
    for id in $(seq 1 "$many"); do
      wait_log "$work/many-$r-$i/node$id/stdout.log" "boot announce in"
      "$qvcfg" announce "$work/many-$r-$i/node$id/kiss" interval set 60 >/dev/null
    done
  done
  for i in "${!labels[@]}"; do
    for id in $(seq 1 "$many"); do wait_log "$work/many-$r-$i/node$id/stdout.log" "announcing after boot"; done
  done
  # The boot bursts are over 10 s after the last of them began.
  sleep 10
  local key pid
  for i in "${!labels[@]}"; do wc -l <"$work/many-$r-$i/trace" >"$work/many-$r-$i/mark"; done
  for key in "${!many_pids[@]}"; do
    for pid in ${many_pids[$key]}; do sample "$pid"; done >"$work/many-$r-$key/a"
  done
  sleep "$measure_s"
  for key in "${!many_pids[@]}"; do
    for pid in ${many_pids[$key]}; do sample "$pid"; done >"$work/many-$r-$key/b"
  done
  echo "$(load)" >"$work/many-$r.load"
  stop_all
}

many_report() {
  PYTHONPATH="$root/bench" python3 - "$work" "$rounds" "$measure_s" "$many" "${labels[@]}" <<'EOF'
import itertools, statistics, sys
import trace_outcomes
work, rounds, secs, n, labels = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), sys.argv[5:]
def cpu(path):
    return sum(int(line.split()[2]) for line in open(path))
loads = [open("%s/many-%d.load" % (work, r)).read().strip() for r in range(rounds)]
print("%d nodes in range announcing every 60 s, quiet machine (load after each round: %s)" % (n, "; ".join(loads)))
res = []
for i, label in enumerate(labels):
    shares, counts = [], []
    for r in range(rounds):
        base = "%s/many-%d-%d" % (work, r, i)
        shares.append((cpu(base + "/b") - cpu(base + "/a")) / (secs * 1e9) * 100 / n)
        mark = int(open(base + "/mark").read())
        counts.append(trace_outcomes.count(itertools.islice(open(base + "/trace"), mark, None)))
    res.append((shares, counts))
    print("  %-8s %.4f%% of one core per node (rounds: %s)" % (
        label, statistics.median(shares), " ".join("%.4f" % s for s in shares)))
    for r, c in enumerate(counts):
        print("  %-8s round %d outcomes: %s" % ("", r + 1, trace_outcomes.text(c)))
for i in range(1, len(labels)):
    s0, c0 = res[0]
    s, c = res[i]
    per_node = lambda cs: [x["decoded"] / n for x in cs]
    m0, m = per_node(c0), per_node(c)
    lo, hi = min(m0) * 0.95, max(m0) * 1.05
    col0, nl0 = max(x["collision"] for x in c0) * 1.1, max(x["not_listening"] for x in c0) * 1.1
    ok = all(lo <= x <= hi for x in m) and max(x["collision"] for x in c) <= col0 and \
        max(x["not_listening"] for x in c) <= nl0
    print("  %s against %s: CPU per node %.2fx; mean decoded per node %s in [%.1f, %.1f]; collisions %s"
          " (at most %.1f), not listening %s (at most %.1f): %s" % (
              labels[i], labels[0], statistics.median(s) / statistics.median(s0), " ".join("%.1f" % x for x in m),
              lo, hi, max(x["collision"] for x in c), col0, max(x["not_listening"] for x in c), nl0,
              "outcomes alike" if ok else "OUTCOMES DIFFER"))
EOF
}

for i in "${!labels[@]}"; do echo "${labels[$i]}: ${binaries[$i]}"; done
echo "machine: $(nproc) cores, load before: $(load); $rounds rounds"
if [ -z "${SKIP_MESH:-}" ]; then
  for mode in quiet loaded; do
    [ "$load_modes" = both ] || [ "$load_modes" = "$mode" ] || continue
    [ "$mode" = loaded ] && start_hogs
    for r in $(seq 0 $((rounds - 1))); do
      mesh_run "$r" "$mode" 0
      mesh_run "$r" "$mode" 1
    done
    stop_hogs
  done
  mesh_report
fi
[ -z "${SKIP_PAIR:-}" ] && pair_run
if [ -z "${SKIP_MANY:-}" ]; then
  for r in $(seq 0 $((rounds - 1))); do many_run "$r"; done
  many_report
fi
exit 0
