#!/usr/bin/env python3
"""Summarises a ninja log: the compile cost per object, the median and the slowest ones.

usage: build_cost.py <build-dir> [--top N] [--match REGEX]

Reads <build-dir>/.ninja_log (the entries of the last build of each output) and prints the sum
of the compile times of the object files, their median, the slowest N and the sum per target.
With several jobs at once a time is the wall time of one compiler run, which the load of the
machine stretches; compare figures taken at similar loads.
"""
import argparse
import re
import statistics
import sys
from collections import defaultdict
from pathlib import Path


def read_log(path):
    entries = {}
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            continue
        parts = line.split("\t")
        if len(parts) < 4:
            continue
        start, end, output = int(parts[0]), int(parts[1]), parts[3]
        entries[output] = (end - start) / 1000.0
    return entries


def target_of(output):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    return m.group(1) if m else "(other)"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--match", default="")
    args = ap.parse_args()
    log = Path(args.build_dir) / ".ninja_log"
    if not log.exists():
        sys.exit(f"no {log}")
    pattern = re.compile(args.match) if args.match else None
    objects = {o: s for o, s in read_log(log).items()
               if (o.endswith(".o") or o.endswith(".gch")) and (not pattern or pattern.search(o))}
    if not objects:
        sys.exit("no objects in the log")
    times = sorted(objects.values())
    print(f"objects {len(times)}  sum {sum(times) / 60:.1f} min  median {statistics.median(times):.1f} s"
          f"  over 30 s: {sum(1 for t in times if t > 30)}")
    print(f"slowest {args.top}:")
    for out, secs in sorted(objects.items(), key=lambda kv: -kv[1])[:args.top]:
        print(f"  {secs:6.1f} s  {out}")
    per_target = defaultdict(float)
    for out, secs in objects.items():
        per_target[target_of(out)] += secs
    print("per target (min):")
    for tgt, secs in sorted(per_target.items(), key=lambda kv: -kv[1]):
        print(f"  {secs / 60:6.1f}  {tgt}")


if __name__ == "__main__":
    main()
