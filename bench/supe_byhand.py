#!/usr/bin/env -S python3 -u
"""Rendezvous runs on the real programs (release build), as a user makes them.

  duty    A boots with every meeting slice stored `--short` ms below its
          polite budget, the schedule on; `--count` messages to B with a
          restart of A halfway. Prints each slice's stored ledger and what the
          trace shows A flew there, each channel's airtime against the plan's
          hourly allowance, `qvcfg duty` of A, and the proofs.
  spent   As duty, with every meeting slice stored at its whole budget: how
          many hails A sent, how many messages went plainly and how soon.
  nowait  `--count` `qvcfg send --no-wait` each way (A with each other node
          and back), `--nodes` 2 or 3, the schedule on, loss-free medium:
          meetings gone silent, unconfirmed frames, "(retry window over)",
          "has everything" and the proofs.

Every run keeps its directory (logs, trace, stores) under --work.
"""

import argparse
import json
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TREE = Path(__file__).resolve().parent.parent
BUILD = TREE / "build" / "release"
PONDRA = BUILD / "pondra" / "pondra"
QVCFG = BUILD / "tools" / "qvcfg" / "qvcfg"

# Band-plan slices (Hz, [low, high)) of the EU 863-870 band, in plan order.
SLICES = [(433_050_000, 434_790_000), (862_000_000, 863_000_000), (863_000_000, 865_000_000),
          (865_000_000, 868_000_000), (868_000_000, 868_600_000), (868_600_000, 868_700_000),
          (868_700_000, 869_200_000), (869_200_000, 869_400_000), (869_400_000, 869_650_000),
          (869_650_000, 869_700_000), (869_700_000, 870_000_000), (2_400_000_000, 2_483_500_000)]
# The slices the plan's meeting channels lie in, a frequency inside each,
# and the polite-access budget (27 per mille of the hour).
MEETING_SLICES = {2: 864_000_000, 3: 866_500_000, 4: 868_300_000, 6: 868_950_000}
POLITE_BUDGET_MS = 97_200
PLAN_HOUR_MS = 100_000


def slice_of(hz):
    for k, (lo, hi) in enumerate(SLICES):
        if lo <= hz < hi:
            return k
    return 12


class Node:
    def __init__(self, run, nid, name, extra):
        self.run, self.id, self.name = run, nid, name
        self.dir = run.work / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.extra = extra
        self.proc = None
        self.boots = 0
        self.tag = None
        self.logs = []
        self.started = []  # time.monotonic() at each boot's start, the trace's clock

    def env(self):
        e = {k: v for k, v in os.environ.items() if not k.startswith(("PONDRA_", "CALVOR_", "QVCFG_"))}
        e.update({
            "CALVOR_DIR": str(self.run.work / "ether"),
            "PONDRA_ETHER": "byhand",
            "PONDRA_DOOR": "unix",
            "PONDRA_NODE_ID": str(self.id),
            "PONDRA_NODE_DIR": str(self.dir),
            "PONDRA_SEED": f"{self.run.seed}-{self.name}",
            "PONDRA_BOOT_SPREAD_MS": "2500",
            "PONDRA_SUPE": "plan1",
            "PONDRA_SUPE_SCHED": "1",
            "PONDRA_SUPE_ANN_S": str(self.run.ann_s),
            "CALVOR_TRACE": str(self.run.trace),
        })
        e.update(self.extra)
        return e

    def start(self):
        log = self.dir / f"boot{self.boots}.log"
        self.logs.append(log)
        self.boots += 1
        self.out = open(log, "w")
        self.started.append(time.monotonic())
        self.proc = subprocess.Popen([str(PONDRA)], env=self.env(), stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        on = self.wait(r"supe: ON, plan.*([0-9a-f]{8})$", 30)
        self.tag = on.group(1)[:6]

    def lines(self, boot=None):
        out = []
        for log in self.logs if boot is None else [self.logs[boot]]:
            out += log.read_text(errors="replace").splitlines()
        return out

    def wait(self, pattern, timeout, boot=-1):
        rx = re.compile(pattern)
        end = time.time() + timeout
        while time.time() < end:
            for l in self.logs[boot].read_text(errors="replace").splitlines():
                m = rx.search(l)
                if m:
                    return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError(f"node {self.name}: no /{pattern}/ within {timeout} s (see {self.logs[boot]})")

    def count(self, text, boot=None):
        return sum(text in l for l in self.lines(boot))

    def qvcfg(self, *args, timeout=120, check=True):
        e = dict(os.environ)
        e["QVCFG_TIMEOUT_MS"] = "20000"
        r = subprocess.run([str(QVCFG), args[0], str(self.dir / "kiss"), *args[1:]], env=e, capture_output=True,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise RuntimeError(f"qvcfg {' '.join(args)} on {self.name}: {r.returncode}\n{r.stdout}{r.stderr}")
        return r

    def stop(self):
        """A reset asked over the door, as a user reboots the node; it saves its ledger as it goes."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.qvcfg("reboot", check=False, timeout=30)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(10)
        self.out.close()
        self.proc = None

    def addr(self):
        out = self.qvcfg("addr").stdout
        self.fp = re.search(r"identity fp\s*: ([0-9a-f]{32})", out).group(1)
        self.delivery = re.search(r"vesk.delivery\s*: ([0-9a-f]{32})", out).group(1)


class Run:
    def __init__(self, args, name):
        self.work = Path(args.work) / name
        self.work.mkdir(parents=True)
        self.trace = self.work / "calvor.trace"
        self.seed = f"{args.seed}-{name}"
        self.ann_s = args.ann_s
        self.nodes = []

    def node(self, nid, name, extra=None):
        n = Node(self, nid, name, extra or {})
        self.nodes.append(n)
        return n

    def stop(self):
        for n in self.nodes:
            try:
                n.stop()
            except Exception as e:  # noqa: BLE001 - report and go on stopping the rest
                print(f"  stopping {n.name}: {e}")
                if n.proc is not None:
                    n.proc.kill()

    def air(self):
        out = []
        if not self.trace.exists():
            return out
        for l in self.trace.read_text(errors="replace").splitlines():
            try:
                out.append(json.loads(l))
            except ValueError:
                pass
        return out


def meet(nodes):
    """Each node has heard every other's rendezvous announce."""
    for n in nodes:
        for m in nodes:
            if n is not m:
                n.wait(f"supe: peer {m.tag} ", 60)


def mail_routes(routes):
    """Each sender has heard its recipient's delivery announce and writes to its mailbox as a listed writer."""
    for n in {id(x): x for r in routes for x in r}.values():
        n.addr()
    for frm, to in routes:
        want = f"[qvs] rx announce peer-fp={to.fp[:8]}"
        for _ in range(12):
            if any(want in l and "kind=vesk" in l for l in frm.lines(-1)):
                break
            to.qvcfg("announce", "now")
            time.sleep(5)
        else:
            raise RuntimeError(f"{frm.name} never heard {to.name}'s delivery announce")
        to.qvcfg("mbox", "writers", "add", frm.fp)


def wait_proofs(node, n, boot, timeout=120):
    end = time.time() + timeout
    while time.time() < end:
        got = node.count("delivered (proof ok)", boot)
        if got >= n:
            return got
        time.sleep(0.2)
    return node.count("delivered (proof ok)", boot)


def drain(node):
    """Pops what the node's mailbox holds, as its user reads it."""
    m = re.search(r"stored\s*: (\d+)", node.qvcfg("mbox", "count", check=False).stdout)
    for _ in range(int(m.group(1)) if m else 0):
        node.qvcfg("mbox", "pop", check=False)


def given_up(node):
    """Messages the board gave up on: never sent, or unproved after every attempt."""
    return sum(bool(re.search(r"\] msg [0-9a-f]{32} (not_sent|unproved)$", l)) for l in node.lines())


def ledger_record(entries):
    b = bytes([1, len(entries)])
    for hz, ms in entries:
        b += struct.pack(">BII", 0, hz, ms)
    return b


def stored_ledger(node):
    p = node.dir / "state" / "kv" / "10"
    per = {}
    if not p.exists():
        return per
    b = p.read_bytes()
    if len(b) < 2 or b[0] != 1 or len(b) != 2 + 9 * b[1]:
        return per
    for i in range(b[1]):
        _, hz, ms = struct.unpack(">BII", b[2 + 9 * i: 11 + 9 * i])
        k = 12 if hz == 0 else slice_of(hz)
        per[k] = per.get(k, 0) + ms
    return per


def flown(run, sender):
    """Airtime the sender's frames took on the air, µs, by slice and by channel frequency."""
    by_slice, by_freq, frames = {}, {}, {}
    for r in run.air():
        if r.get("event") != "tx" or r.get("sender") != sender:
            continue
        hz = r.get("freq_hz", 0)
        us = r.get("airtime_us", 0)
        by_slice[slice_of(hz)] = by_slice.get(slice_of(hz), 0) + us
        by_freq[hz] = by_freq.get(hz, 0) + us
        frames[slice_of(hz)] = frames.get(slice_of(hz), 0) + 1
    return by_slice, by_freq, frames


def send_wait(node, dest, text):
    t0 = time.time()
    r = node.qvcfg("send", dest, text, check=False, timeout=180)
    return r.returncode, r.stdout.strip().splitlines()[-1:] or [""], time.time() - t0


LOG_LINE = re.compile(r"^\s*(\d+)\.(\d{3}) \[\w+\] (.*)$")


def log_times(node, boot, text):
    out = []
    for l in node.lines(boot):
        m = LOG_LINE.match(l)
        if m and text in m.group(3):
            out.append(int(m.group(1)) * 1000 + int(m.group(2)))
    return out


def origin_us(node, boot, air):
    """Where node time 0 of the boot lies on the trace's clock: each "Hailed(" or "Announced" line follows the
    end of a short frame the node sent on the calling channel, so the median of their distances sets it."""
    guess = node.started[boot] * 1e6
    hails = [r["time_us"] + r["airtime_us"] for r in air
             if r.get("event") == "tx" and r.get("sender") == node.id and r.get("sf") == 7 and r.get("len", 99) < 20
             and r.get("sync") == "0x1424" and r["time_us"] >= guess - 1e6]
    logs = log_times(node, boot, "supe: Hailed(") + log_times(node, boot, "supe: Announced")
    d = []
    for t in logs:
        near = [h for h in hails if abs(h - (guess + t * 1000)) < 200_000]
        if near:
            h = min(near, key=lambda h: abs(h - (guess + t * 1000)))
            d.append(h - t * 1000)
    return sorted(d)[len(d) // 2] if d else guess


def bye_check(run, nodes):
    """BYEs (one-byte frames) each node decoded: from the station its last frame before reached (its partner) or
    from a third station; and which of them came just before a "has everything" line."""
    air = run.air()
    byes_ours = byes_third = taken_third = lines = unmatched = 0
    lags = []
    for n in nodes:
        for boot in range(len(n.logs)):
            o = origin_us(n, boot, air)
            rx = [r for r in air if r.get("event") == "rx" and r.get("node") == n.id and r.get("len") == 1
                  and r.get("outcome") == "decoded"]
            ours_tx = [r for r in air if r.get("event") == "tx" and r.get("sender") == n.id]
            decoded_by = {}
            for r in air:
                if r.get("event") == "rx" and r.get("sender") == n.id and r.get("outcome") == "decoded":
                    decoded_by.setdefault(r["seq"], set()).add(r["node"])
            third = []
            for r in rx:
                # The last frame of ours that ended before this BYE began, and who decoded it.
                before = [t for t in ours_tx if t["time_us"] + t["airtime_us"] <= r["time_us"]]
                last = before[-1] if before else None
                partner = last is not None and r["sender"] in decoded_by.get(last["seq"], set()) and \
                    r["time_us"] - (last["time_us"] + last["airtime_us"]) < 400_000
                if partner:
                    byes_ours += 1
                else:
                    byes_third += 1
                    third.append(r)
            for t in log_times(n, boot, "has everything"):
                lines += 1
                at = o + t * 1000
                # The BYE this line answers ended within the 30 ms before it.
                near = [r for r in rx if at - 30_000 <= r["time_us"] <= at + 3_000]
                if not near:
                    unmatched += 1
                    continue
                lags.append((at - near[-1]["time_us"]) / 1000)
                if near[-1] in third:
                    taken_third += 1
                    print(f"    {n.name}: 'has everything' at {t / 1000:.3f} s follows a BYE from station "
                          f"{near[-1]['sender']}, not its partner")
    print(f"  BYEs decoded: {byes_ours} from the partner, {byes_third} from a third station; "
          f"'has everything' lines {lines}, {taken_third} after a third station's BYE, {unmatched} not matched"
          + (f" (each {min(lags):.1f} to {max(lags):.1f} ms after its BYE)" if lags else ""))
    return taken_third


# ---- duty and spent -------------------------------------------------------


def run_duty(args, name, stored_ms):
    run = Run(args, name)
    a = run.node(1, "a")
    b = run.node(2, "b")
    (a.dir / "state" / "kv").mkdir(parents=True)
    (a.dir / "state" / "kv" / "10").write_bytes(ledger_record([(hz, stored_ms) for hz in MEETING_SLICES.values()]))
    ok = True
    results = []
    try:
        b.start()
        for boot in range(2):
            a.start()
            meet([a, b])
            mail_routes([(a, b)])
            half = args.count // 2 if boot == 0 else args.count - args.count // 2
            for i in range(half):
                rc, last, secs = send_wait(a, b.delivery, f"{name} boot {boot} message {i}")
                results.append((boot, i, rc, last[0], secs))
                print(f"  boot {boot} message {i}: status {rc} '{last[0]}' in {secs:.1f} s")
            # Let the last meeting end before the node's own figures are read.
            time.sleep(4)
            duty = a.qvcfg("duty", "get").stdout
            over = [l for l in duty.splitlines() if l.startswith("overrun")]
            print(f"  boot {boot}: qvcfg duty get: {'; '.join(over) if over else 'no overrun line'}")
            ok &= not over
            hails = a.count("supe: Hailed(", boot)
            released = a.count("supe: released a queued packet", boot)
            meetings = a.count("supe: at the meeting", boot)
            print(f"  boot {boot}: A hailed {hails} times, was at {meetings} meetings, released {released} "
                  f"held packets plainly")
            stats = [l for l in a.lines(boot) if "REFUSED" in l or "refused by" in l]
            for l in stats[-3:]:
                print(f"    {l.strip()}")
            a.stop()
            per = stored_ledger(a)
            print(f"  boot {boot}: stored ledger: " +
                  ", ".join(f"slice {k} {per.get(k, 0)} ms" for k in sorted(set(per) | set(MEETING_SLICES))))
    finally:
        run.stop()

    by_slice, by_freq, frames = flown(run, 1)
    per = stored_ledger(a)
    print("  per slice (A): stored before, flown by the trace, stored at the end, budget")
    for k in sorted(MEETING_SLICES):
        fl = by_slice.get(k, 0) / 1000
        end = per.get(k, 0)
        fine = end <= POLITE_BUDGET_MS and stored_ms + fl <= POLITE_BUDGET_MS
        ok &= fine
        print(f"    slice {k}: {stored_ms} + {fl:.1f} ms in {frames.get(k, 0)} frames -> {end} ms "
              f"(budget {POLITE_BUDGET_MS}) {'ok' if fine else 'OVER'}")
    cal = slice_of(869_525_000)
    print(f"    calling slice {cal}: {by_slice.get(cal, 0) / 1000:.1f} ms flown, {per.get(cal, 0)} ms stored")
    print("  per channel (A, both boots): airtime against the plan's hourly allowance")
    for hz in sorted(by_freq):
        ms = by_freq[hz] / 1000
        ok &= ms <= PLAN_HOUR_MS
        print(f"    {hz} Hz: {ms:.1f} ms {'ok' if ms <= PLAN_HOUR_MS else 'OVER'}")
    proved = sum(1 for r in results if r[2] == 0 and "proved" in r[3])
    print(f"  proved {proved} of {len(results)}; median time {sorted(r[4] for r in results)[len(results) // 2]:.1f} s")
    ok &= proved == len(results)
    return ok, run, a


def cmd_duty(args):
    ok, _, _ = run_duty(args, f"duty-{args.seed}", POLITE_BUDGET_MS - args.short)
    print("duty:", "HELD" if ok else "FAILED")
    return ok


def cmd_spent(args):
    ok, run, a = run_duty(args, f"spent-{args.seed}", POLITE_BUDGET_MS)
    hails = a.count("supe: Hailed(")
    released = a.count("supe: released a queued packet")
    print(f"  A: {hails} hail(s), {released} packet(s) released after a hold, "
          f"{a.count('supe: at the meeting')} meeting(s)")
    ok &= hails == 0 and released == 0
    print("spent:", "HELD" if ok else "FAILED")
    return ok


# ---- nowait ---------------------------------------------------------------

SILENT = "the meeting went silent"


def text(args, head, i):
    """The message text: with --long L, every other message is padded to L characters, so that its packet
    is split in two frames on the air."""
    if args.long and i % 2 == 1:
        return (head + " " + "x" * args.long)[: args.long]
    return head
WINDOW = "(retry window over)"
EVERYTHING = "supe: BYE — the peer has everything"


def cmd_nowait(args):
    allok = True
    for r in range(args.runs):
        name = f"nowait{args.nodes}-{args.seed}-{r}"
        run = Run(args, name)
        names = ["a", "b", "c"][: args.nodes]
        nodes = [run.node(i + 1, nm) for i, nm in enumerate(names)]
        a, others = nodes[0], nodes[1:]
        taken = {n.name: 0 for n in nodes}
        full = {n.name: 0 for n in nodes}
        try:
            for n in nodes:
                n.start()
            meet(nodes)
            pairs = [(a, o) for o in others]
            if args.mesh:
                pairs += [(x, y) for i, x in enumerate(others) for y in others[i + 1:]]
            mail_routes([p for x, y in pairs for p in ((x, y), (y, x))])
            t0 = time.time()
            for i in range(args.count):
                for x, y in pairs:
                    for frm, to in ((x, y), (y, x)):
                        # A full board refuses; a user tries again once it has room.
                        end = time.time() + 120
                        while True:
                            res = frm.qvcfg("send", "--no-wait", to.delivery, text(args, f"{frm.name}>{to.name} {i}", i),
                                            check=False)
                            if res.returncode == 0 or "holding as many" not in res.stderr or time.time() > end:
                                break
                            full[frm.name] += 1
                            time.sleep(0.3)
                        taken[frm.name] += res.returncode == 0
                        if res.returncode != 0:
                            print(f"  {frm.name}>{to.name} {i}: refused: {res.stdout.strip()} {res.stderr.strip()}")
                # Each user reads the mail as it comes: a full mailbox refuses, and proves nothing.
                for n in nodes:
                    drain(n)
                if args.gap_ms:
                    time.sleep(args.gap_ms / 1000)
            end = time.time() + args.settle
            while time.time() < end and any(n.count("delivered (proof ok)") + given_up(n) < taken[n.name]
                                            for n in nodes):
                for n in nodes:
                    drain(n)
                time.sleep(1)
            proved = {n.name: n.count("delivered (proof ok)") for n in nodes}
            secs = time.time() - t0
            time.sleep(3)
        finally:
            run.stop()
        third = bye_check(run, nodes)
        silent = sum(n.count(SILENT) for n in nodes)
        window = sum(n.count(WINDOW) for n in nodes)
        every = sum(n.count(EVERYTHING) for n in nodes)
        lost = [l.split("— ", 1)[1] for n in nodes for l in n.lines() if "lost in meetings since boot" in l]
        never = sum(n.count("never arrived") for n in nodes)
        air = run.air()
        decoded = {}
        for x in air:
            if x.get("event") == "rx":
                decoded[x.get("outcome")] = decoded.get(x.get("outcome"), 0) + 1
        meetings = sum(n.count("supe: at the meeting") for n in nodes)
        gave = {n.name: given_up(n) for n in nodes}
        full_box = sum(n.count("the mailbox full") for n in nodes)
        # Frames of ours counted unconfirmed, by each node's last statistics line.
        unconfirmed = 0
        for n in nodes:
            last = [l for l in n.lines() if "lost in meetings since boot" in l][-1:]
            m = re.search(r"(\d+) of ours unconfirmed", last[0]) if last else None
            unconfirmed += int(m.group(1)) if m else 0
        ok = silent == 0 and window == 0 and third == 0 and unconfirmed == 0
        delivered = all(proved[n.name] >= taken[n.name] for n in nodes)
        allok &= ok
        print(f"{name}: sent {taken} (board full {full}), proved {proved} in {secs:.1f} s; {meetings} meetings; "
              f"went silent {silent}; retry window over {window}; has everything {every}; never arrived {never}; "
              f"given up {gave}; mailbox full {full_box}; unconfirmed {unconfirmed}; receptions {decoded} -> "
              f"meetings {'HELD' if ok else 'FAILED'}, {'every message proved' if delivered else 'NOT every message proved'}")
        for l in lost[-len(nodes):]:
            print(f"    lost: {l}")
        for n in nodes:
            for l in n.lines():
                if SILENT in l or WINDOW in l:
                    print(f"    {n.name}: {l.strip()}")
    print("nowait:", "HELD" if allok else "FAILED")
    return allok


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("what", choices=["duty", "spent", "nowait"])
    p.add_argument("--work", default=None, help="where runs keep their directories (default: a new temp dir)")
    p.add_argument("--seed", default="s1", help="the nodes' PONDRA_SEED stem")
    p.add_argument("--count", type=int, default=10)
    p.add_argument("--nodes", type=int, default=2)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--short", type=int, default=50, help="duty: ms each meeting slice is stored below budget")
    p.add_argument("--ann-s", type=int, default=45, help="seconds between rendezvous announces")
    p.add_argument("--gap-ms", type=int, default=0, help="nowait: pause between rounds of sends")
    p.add_argument("--long", type=int, default=0, help="nowait: every other message this many characters")
    p.add_argument("--mesh", action="store_true", help="nowait: every pair of nodes writes, not only A and each")
    p.add_argument("--settle", type=int, default=180, help="nowait: seconds to wait for the proofs")
    args = p.parse_args()
    if args.work is None:
        args.work = tempfile.mkdtemp(prefix="supe-byhand-")
    print(f"work: {args.work}")
    ok = {"duty": cmd_duty, "spent": cmd_spent, "nowait": cmd_nowait}[args.what](args)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
