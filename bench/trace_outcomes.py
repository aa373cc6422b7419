"""Counts a calvor trace's reception outcomes by kind, and its frames sent.

As a program: reads trace lines on standard input and prints
"<label> outcomes while measured: ..." with the label given as its argument.
"""
import collections
import json
import sys


def count(lines):
    c = collections.Counter()
    for line in lines:
        try:
            j = json.loads(line)
        except ValueError:
            continue
        if j.get("event") == "rx":
            c[j["outcome"]] += 1
        elif j.get("event") == "tx":
            c["(frames sent)"] += 1
    return c


def text(c):
    return ", ".join("%s %d" % kv for kv in sorted(c.items()))


if __name__ == "__main__":
    label = sys.argv[1] if len(sys.argv) > 1 else ""
    print("%-22s outcomes while measured: %s" % (label, text(count(sys.stdin))))
