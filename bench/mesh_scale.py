#!/usr/bin/env python3
"""How large a mesh one machine holds: N simulated pondra nodes in clusters.

Nodes come in clusters of ten, all in range of each other (90 dB); the first
node of each cluster is a relay (transport on) that also hears every node of
the previous cluster. Every pair not listed is out of reach. All nodes run
with event-driven waits and poll-skip and announce every 60 s. Once every
boot burst is over and a settling time has passed, the benchmark measures
for a while and prints:

  - CPU per node (share of one core): mean and median, relays apart;
  - proportional and resident memory per node: mean and median;
  - frames heard and decoded per node: from the trace when it is on, and from
    the radio counters of the sampled doors (headers seen, frames received);
  - the trace's reception outcomes and how much it grew;
  - whether any node fell behind: nodes that died, sampled doors that did not
    answer, and late passes of the nodes sampled with PONDRA_POLL_TRACE (a
    pass that began more than LATE_MS after the end its wait was planned for).

    bench/mesh_scale.py 100 1000          each N in turn, in one session
    TRACE=both bench/mesh_scale.py 300    each N with the trace on, then off

    SETTLE_S=30 MEASURE_S=180 TRACE=on|off|both SAMPLE=200 (doors asked)
    LATE_SAMPLE=50 (nodes tracing their passes) LATE_MS=100 JOBS=8 KEEP=1
    PONDRA=... QVCFG=... (default: the release build of this tree)

Run by hand from the release build (cmake --preset release). Needs a
descriptor and process limit that fits N nodes of four threads each.
"""

import collections
import concurrent.futures
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import trace_outcomes  # noqa: E402

PONDRA = os.environ.get("PONDRA", os.path.join(ROOT, "build/release/pondra/pondra"))
QVCFG = os.environ.get("QVCFG", os.path.join(ROOT, "build/release/tools/qvcfg/qvcfg"))
SETTLE_S = float(os.environ.get("SETTLE_S", "30"))
MEASURE_S = float(os.environ.get("MEASURE_S", "180"))
SAMPLE = int(os.environ.get("SAMPLE", "200"))
LATE_SAMPLE = int(os.environ.get("LATE_SAMPLE", "50"))
LATE_MS = int(os.environ.get("LATE_MS", "100"))
JOBS = int(os.environ.get("JOBS", "8"))
CLUSTER = 10
WINDOW_MS = 500  # the receive window a pass asks for while the radio is active
POLL_TRACE = re.compile(r"\[poll-trace\] poll (\d+) start (\d+) due \S+ windows (\d+)")


def say(*args):
    print(*args, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " / ".join(f.read().split()[:3])


def is_relay(i):
    return (i - 1) % CLUSTER == 0


def links(n):
    out = ["default off"]
    for c in range((n + CLUSTER - 1) // CLUSTER):
        first = c * CLUSTER + 1
        members = list(range(first, min(first + CLUSTER, n + 1)))
        for a in range(len(members)):
            for b in range(a + 1, len(members)):
                out.append("%d %d 90" % (members[a], members[b]))
        if c > 0:
            for p in range(first - CLUSTER, first):
                out.append("%d %d 90" % (first, p))
    return "\n".join(out) + "\n"


def spaced(n, k):
    """k ids spread evenly over 1..n, relays among them."""
    k = min(k, n)
    return sorted({1 + (i * n) // k for i in range(k)})


def cpu_ns(pid):
    total = 0
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return None
    for t in tasks:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def memory_kib(pid):
    pss = rss = None
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                    break
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


def qvcfg(args, timeout_ms=5000):
    env = dict(os.environ, QVCFG_TIMEOUT_MS=str(timeout_ms))
    try:
        r = subprocess.run([QVCFG] + args, env=env, capture_output=True, text=True, timeout=timeout_ms / 1000 + 20)
        return r.returncode == 0, r.stdout
    except subprocess.TimeoutExpired:
        return False, ""


def radio_counters(port):
    ok, out = qvcfg(["stats", port])
    if not ok:
        return None
    got = {}
    for line in out.splitlines():
        k, _, v = line.partition(":")
        if k.strip() in ("rx frames", "rx headers") and v.strip().isdigit():
            got[k.strip()] = int(v)
    return got if len(got) == 2 else None


def mean_median(xs):
    if not xs:
        return "-"
    return "%.4g / %.4g" % (statistics.mean(xs), statistics.median(xs))


class Run:
    def __init__(self, n, traced):
        self.n = n
        self.traced = traced
        self.work = tempfile.mkdtemp(prefix="mesh-scale-%d-" % n, dir=os.environ.get("TMPDIR", "/tmp"))
        self.procs = {}
        self.reg = os.path.join(self.work, "reg")
        os.mkdir(self.reg, 0o700)
        self.links = os.path.join(self.work, "links")
        with open(self.links, "w") as f:
            f.write(links(n))
        self.trace = os.path.join(self.work, "trace")
        self.late_ids = spaced(n, LATE_SAMPLE)
        self.door_ids = spaced(n, SAMPLE)

    def node_dir(self, i):
        return os.path.join(self.work, "node%d" % i)

    def log(self, i):
        return os.path.join(self.node_dir(i), "stdout.log")

    def start(self):
        late = set(self.late_ids)
        for i in range(1, self.n + 1):
            d = self.node_dir(i)
            os.mkdir(d)
            env = dict(os.environ, CALVOR_DIR=self.reg, CALVOR_LINKS=self.links, CALVOR_SEED="7",
                       PONDRA_SEED=str(i), PONDRA_NODE_ID=str(i), PONDRA_NODE_DIR=d, PONDRA_ETHER="scale",
                       PONDRA_DOOR="unix", PONDRA_EVENT_WAKE="1", PONDRA_POLL_SKIP="1")
            if self.traced:
                env["CALVOR_TRACE"] = self.trace
            if i in late:
                env["PONDRA_POLL_TRACE"] = "1"
            with open(self.log(i), "wb") as out:
                self.procs[i] = subprocess.Popen([PONDRA], env=env, stdout=out, stderr=subprocess.STDOUT,
                                                 stdin=subprocess.DEVNULL)
            # Start-up (keys, the store) is paced, so the first nodes are not
            # starved by the later ones' start.
            if i % 100 == 0:
                time.sleep(0.3)

    def stop(self):
        for p in self.procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGKILL)
        for p in self.procs.values():
            p.wait()
        if os.environ.get("KEEP"):
            say("  kept %s" % self.work)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def wait_logged(self, text, ids, limit_s):
        left = set(ids)
        end = time.monotonic() + limit_s
        while left and time.monotonic() < end:
            for i in list(left):
                try:
                    with open(self.log(i), errors="replace") as f:
                        if text in f.read():
                            left.discard(i)
                except OSError:
                    pass
            if left:
                time.sleep(0.5)
        return left

    def configure(self):
        def one(i):
            port = os.path.join(self.node_dir(i), "kiss")
            ok, _ = qvcfg(["announce", port, "interval", "set", "60"])
            if ok and is_relay(i):
                ok, _ = qvcfg(["transport", port, "on"])
            return ok

        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            return [i for i, ok in zip(range(1, self.n + 1), pool.map(one, range(1, self.n + 1))) if not ok]

    def counters(self):
        def one(i):
            return i, radio_counters(os.path.join(self.node_dir(i), "kiss"))

        with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
            return dict(pool.map(one, self.door_ids))

    def snapshot(self):
        return {i: cpu_ns(p.pid) for i, p in self.procs.items()}

    def log_sizes(self):
        return {i: os.path.getsize(self.log(i)) for i in self.late_ids}

    def late_passes(self, marks):
        late, passes, worst = 0, 0, 0
        for i in self.late_ids:
            with open(self.log(i), "rb") as f:
                f.seek(marks[i])
                text = f.read().decode(errors="replace")
            prev = None
            for m in POLL_TRACE.finditer(text):
                t0, start, windows = (int(x) for x in m.groups())
                if prev is not None:
                    passes += 1
                    behind = t0 - (prev[0] + prev[1] * WINDOW_MS)
                    worst = max(worst, behind)
                    late += behind > LATE_MS
                prev = (start, windows)
        return late, passes, worst

    def run(self):
        n = self.n
        say("%d nodes (%d clusters of %d, %d relays), trace %s; machine load before: %s" % (
            n, (n + CLUSTER - 1) // CLUSTER, CLUSTER, sum(is_relay(i) for i in range(1, n + 1)),
            "on" if self.traced else "off", load()))
        t = time.monotonic()
        self.start()
        slow = self.wait_logged("boot announce in", range(1, n + 1), 600)
        if slow:
            say("  not every node booted: %s" % sorted(slow)[:20])
            return None
        refused = self.configure()
        if refused:
            say("  not every node took its settings: %s" % refused[:20])
        slow = self.wait_logged("announcing after boot", range(1, n + 1), 600)
        if slow:
            say("  not every node ended its boot burst: %s" % sorted(slow)[:20])
        say("  up, set and through their boot bursts in %.0f s; settling %.0f s" % (time.monotonic() - t, SETTLE_S))
        time.sleep(SETTLE_S)

        mark = os.path.getsize(self.trace) if self.traced and os.path.exists(self.trace) else 0
        logs = self.log_sizes()
        before_counters = self.counters()
        cpu0, t0 = self.snapshot(), time.monotonic()
        time.sleep(MEASURE_S)
        cpu1, t1 = self.snapshot(), time.monotonic()
        load_after = load()
        secs = t1 - t0
        mem = {i: memory_kib(p.pid) for i, p in self.procs.items()}
        alive = [i for i, p in self.procs.items() if p.poll() is None]
        after_counters = self.counters()
        size = os.path.getsize(self.trace) if self.traced and os.path.exists(self.trace) else 0

        share = {i: (cpu1[i] - cpu0[i]) / (secs * 1e9) * 100 for i in alive
                 if cpu0.get(i) is not None and cpu1.get(i) is not None}
        relays = [v for i, v in share.items() if is_relay(i)]
        others = [v for i, v in share.items() if not is_relay(i)]
        pss = [mem[i][0] / 1024 for i in alive if mem[i][0] is not None]
        rss = [mem[i][1] / 1024 for i in alive if mem[i][1] is not None]
        answered = [i for i in self.door_ids if after_counters.get(i) is not None]
        silent = [i for i in self.door_ids if after_counters.get(i) is None]
        late, passes, worst = self.late_passes(logs)

        res = {"n": n, "traced": self.traced, "cpu_mean": statistics.mean(share.values()) if share else 0,
               "cpu_median": statistics.median(share.values()) if share else 0,
               "pss": statistics.mean(pss) if pss else 0, "rss": statistics.mean(rss) if rss else 0}
        say("  measured %.0f s; machine load after: %s" % (secs, load_after))
        say("  nodes alive %d of %d; sampled doors answering %d of %d%s" % (
            len(alive), n, len(answered), len(self.door_ids), (" (silent: %s)" % silent[:20]) if silent else ""))
        say("  CPU per node, %% of one core, mean / median: all %s; relays %s; others %s; all nodes together %.2f cores" % (
            mean_median(list(share.values())), mean_median(relays), mean_median(others),
            sum(share.values()) / 100))
        say("  memory per node, MiB, mean / median: proportional %s (%.0f MiB together); resident %s" % (
            mean_median(pss), sum(pss), mean_median(rss)))
        say("  late passes (over %d ms) of %d nodes: %d of %d, the latest %d ms behind" % (
            LATE_MS, len(self.late_ids), late, passes, worst))
        heard = decoded = 0
        per = [(after_counters[i]["rx headers"] - before_counters[i]["rx headers"],
                after_counters[i]["rx frames"] - before_counters[i]["rx frames"])
               for i in self.door_ids if after_counters.get(i) and before_counters.get(i)]
        if per:
            heard, decoded = sum(h for h, _ in per), sum(d for _, d in per)
            say("  radio counters of %d sampled nodes: headers heard %.1f, frames decoded %.1f per node (%.1f %%)" % (
                len(per), heard / len(per), decoded / len(per), decoded * 100 / max(heard, 1)))
        if self.traced:
            with open(self.trace, "rb") as f:
                f.seek(mark)
                lines = f.read().decode(errors="replace").splitlines()
            c = trace_outcomes.count(lines)
            got = sum(v for k, v in c.items() if k not in ("(frames sent)", "dropped"))
            say("  trace: frames heard %.1f, decoded %.1f per node (%.1f %% of heard)" % (
                got / n, c["decoded"] / n, c["decoded"] * 100 / max(got, 1)))
            say("  trace outcomes: %s" % trace_outcomes.text(c))
            say("  trace grew %.1f MB while measured (%.1f MB per 3 minutes), %.1f MB in all" % (
                (size - mark) / 1e6, (size - mark) / 1e6 * 180 / secs, size / 1e6))
            res["decoded_pct"] = c["decoded"] * 100 / max(got, 1)
            res["trace_mb_3min"] = (size - mark) / 1e6 * 180 / secs
        res["alive"] = len(alive)
        res["silent"] = len(silent)
        return res


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100]
    mode = os.environ.get("TRACE", "on")
    traces = {"on": [True], "off": [False], "both": [True, False]}[mode]
    for b in (PONDRA, QVCFG):
        if not os.access(b, os.X_OK):
            sys.exit("no program at %s" % b)
    say("pondra: %s; machine: %d cores, %.1f GiB" % (
        PONDRA, os.cpu_count(), os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30))
    results = []
    for n in sizes:
        for traced in traces:
            run = Run(n, traced)
            try:
                r = run.run()
            finally:
                run.stop()
            if r:
                results.append(r)
    if len(results) > 1:
        say("per-node curve (against the first):")
        base = results[0]
        for r in results:
            say("  %5d nodes, trace %-3s: CPU mean %.4f %% (%.2fx), median %.4f %% (%.2fx); PSS %.2f MiB (%.2fx)" % (
                r["n"], "on" if r["traced"] else "off", r["cpu_mean"], r["cpu_mean"] / max(base["cpu_mean"], 1e-9),
                r["cpu_median"], r["cpu_median"] / max(base["cpu_median"], 1e-9), r["pss"],
                r["pss"] / max(base["pss"], 1e-9)))
    json.dump(results, sys.stderr)
    sys.stderr.write("\n")


if __name__ == "__main__":
    main()
