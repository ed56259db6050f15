#!/usr/bin/env python3
"""Times commands side by side: round after round, each command once, in an
order that turns each round, pinned to one processor, standard output into
a pipe that this script drains. A machine that is shared and noisy slows a
whole round at a time more than one command in it, so the ratio of two
commands taken within each round, and then its median over the rounds, is
steadier than the ratio of their separate medians.

usage: bench/pairs.py [--runs N] [--warmup N] [--pin CPU] [--prepare CMD] [--json FILE] NAME=COMMAND...

Prints, for every command, the median time and the median of its
per-round ratio to the first command (first / this). With --json, writes
the same as {"name": {"median_ms": ..., "ratio": ..., "rounds_ms": [...],
"rounds_cpu_ms": [...]}}, with every round's time, for differences taken
round by round: the time that passed, and the processor time that the
command and its children used (user and system), which other work on a
busy machine slows far less.
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import time


def run_once(argv, prepare):
    """Runs argv once: the seconds that passed, and its processor seconds."""
    if prepare:
        subprocess.run(prepare, shell=True, check=True)
    began = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    while p.stdout.read(1 << 20):
        pass
    _, status, usage = os.wait4(p.pid, 0)
    took = time.perf_counter() - began
    p.returncode = os.waitstatus_to_exitcode(status)
    return took, usage.ru_utime + usage.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--warmup", type=int, default=1)
    ap.add_argument("--pin", default=str(os.cpu_count() - 1), help="processor to run on ('' for none)")
    ap.add_argument("--prepare", default="", help="shell command before every run")
    ap.add_argument("--json", default="")
    ap.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = ap.parse_args()
    names, argvs = [], []
    for c in args.commands:
        name, command = c.split("=", 1)
        argv = shlex.split(command)
        if args.pin:
            argv = ["taskset", "-c", args.pin] + argv
        names.append(name)
        argvs.append(argv)
    times = {n: [] for n in names}
    cpu = {n: [] for n in names}
    for r in range(args.warmup + args.runs):
        order = list(range(len(names)))
        order = order[r % len(order):] + order[:r % len(order)]
        took = {}
        for i in order:
            took[names[i]] = run_once(argvs[i], args.prepare)
        if r >= args.warmup:
            for n in names:
                times[n].append(took[n][0])
                cpu[n].append(took[n][1])
    first = names[0]
    result = {}
    for n in names:
        ratios = [a / b for a, b in zip(times[first], times[n])]
        result[n] = {"median_ms": statistics.median(times[n]) * 1000, "ratio": statistics.median(ratios),
                     "rounds_ms": [t * 1000 for t in times[n]], "rounds_cpu_ms": [t * 1000 for t in cpu[n]]}
        print(f"{n:16s} {result[n]['median_ms']:9.1f} ms   {first}/{n} {result[n]['ratio']:.3f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f)


if __name__ == "__main__":
    main()
