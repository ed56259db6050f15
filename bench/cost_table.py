#!/usr/bin/env python3
"""Prints bench/run.sh's tables and its targets from what it measured, in
the folder it measured in: SHAPE.json and SHAPE-twins.json (bench/pairs.py),
shapes.txt (each shape's name, size and entries), twins.txt (each dense
page's name, its entries and its sparse twin's), instructions.txt (for the
first bytes of each twin: its name, its entries, and the instructions of
each stage's build, callgrind), batch.json and rss.txt.

usage: cost_table.py [--cpu] [--brief] PROCESSOR

With --cpu every figure is of processor time (user and system, the
command's and its children's) instead of the time that passed. With
--brief only the shapes beside their floors, and the targets.

Every figure is a median over the rounds of a quantity taken within each
round: a ratio of two commands' times, or a difference of them, so that a
round that the machine slowed as a whole counts once.
"""
import json
import statistics
import sys

STAGES = ["read", "mark", "walk", "entries", "spool", "all"]
PARTS = {
    "read": "reading",
    "mark": "marking",
    "walk": "the walk",
    "entries": "the entries, in memory",
    "spool": "the spool",
    "all": "the echo and out.txt",
}
SHAPES = {
    "listing": "listing, CR LF lines of 95 B",
    "long": "lines of 60 KB",
    "lines-100": "lines of 100 B",
    "lines-2k": "lines of 2 KB",
    "lines-16k": "lines of 16 KB",
    "lines-64k": "lines of 64 KB",
    "lines-2k-sparse": "2 KB, 1 link in 100",
    "lines-100-sparse": "100 B, 1 link in 200",
}


CLOCK = "rounds_ms"


def rounds(m, name):
    return m[name][CLOCK]


def median_ms(m, name):
    return statistics.median(rounds(m, name))


def ratio(m, a, b):
    """The median over the rounds of a's time over b's."""
    return statistics.median(x / y for x, y in zip(rounds(m, a), rounds(m, b)))


def difference(m, a, b):
    """The median over the rounds of a's time less b's, in ms."""
    return statistics.median(x - y for x, y in zip(rounds(m, a), rounds(m, b)))


def main():
    global CLOCK
    args = sys.argv[1:]
    brief = False
    while args[0].startswith("--"):
        if args[0] == "--cpu":
            CLOCK = "rounds_cpu_ms"
        elif args[0] == "--brief":
            brief = True
        args = args[1:]
    processor = args[0]
    shapes = [line.split() for line in open("shapes.txt")]
    clock = "processor time" if CLOCK == "rounds_cpu_ms" else "time that passed"
    print(f"== every shape beside its floors ({processor}; {clock}) ==")
    forced = []
    header = f"{'page':18s} {'size':>8s} {'entries':>8s} {'tool':>9s} {'job floor':>10s} {'/ job':>6s} {'/ read':>6s} {'/ grep':>6s}"
    first = json.load(open(f"{shapes[0][0]}.json"))
    forced = [k for k in ("avx2", "ssse3", "sse2") if k in first]
    for k in forced:
        header += f" {k + ' / job':>11s}"
    print(header)
    for name, size, entries in shapes:
        m = json.load(open(f"{name}.json"))
        line = (f"{name:18s} {int(size) / 2**20:6.0f} M {int(entries):8d} {median_ms(m, 'all'):6.1f} ms"
                f" {median_ms(m, 'job'):7.1f} ms {ratio(m, 'all', 'job'):6.2f} {ratio(m, 'all', 'read_floor'):6.2f}"
                f" {ratio(m, 'all', 'grep'):6.2f}")
        for k in forced:
            line += f" {ratio(m, k, 'job'):11.2f}"
        print(line)
    if not brief:
        cost_table(shapes)
        title_parts(shapes)
    targets_met(shapes, forced, title_costs())


def cost_table(shapes):
    print()
    print("== the cost table: each part beside the job floor ==")
    print("Each build stops after a stage; a part's cost is its build's time less the one before it, round by round.")
    print(f"{'page':18s} {'part':24s} {'/ job (so far)':>14s} {'share of job':>12s} {'us per MB':>10s} {'ns per entry':>12s}")
    for name, size, entries in shapes:
        m = json.load(open(f"{name}.json"))
        mb = int(size) / 1e6
        job = median_ms(m, "job")
        before = None
        for stage in STAGES:
            cost = median_ms(m, stage) if before is None else difference(m, stage, before)
            per_entry = f"{cost * 1e6 / int(entries):12.1f}" if int(entries) > 0 else f"{'':12s}"
            print(f"{name:18s} {PARTS[stage]:24s} {ratio(m, stage, 'job'):14.2f} {cost / job:12.2f}"
                  f" {cost * 1e3 / mb:10.1f} {per_entry}")
            before = stage
        beyond = difference(m, "all", "job")
        print(f"{name:18s} {'the whole tool - floor':24s} {'':14s} {beyond / job:12.2f} {beyond * 1e3 / mb:10.1f}"
              f" {beyond * 1e6 / max(int(entries), 1):12.1f}")


def title_parts(shapes):
    """Each part's cost a title, in instructions and in processor time: the
    part on the dense page less the part on its sparse twin, over the
    difference of their entries."""
    counts = {line.split()[0]: line.split()[1:] for line in open("instructions.txt") if line.strip()}
    if not counts:
        return
    entries = {name: int(n) for name, size, n in shapes}
    print()
    print("== a title, part by part: each dense page beside its sparse twin ==")
    print("instructions: callgrind, AVX2 forced, on the first bytes of each page; time: each part's median")
    print("over the rounds, on the whole pages.")
    print(f"{'page':10s} {'part':24s} {'instructions':>12s} {'ns':>8s}")
    for dense in ("lines-2k", "lines-100"):
        sparse = dense + "-sparse"
        if dense not in counts or sparse not in counts:
            continue
        d, s = [int(x) for x in counts[dense]], [int(x) for x in counts[sparse]]
        titles = d[0] - s[0]
        md, ms = json.load(open(f"{dense}.json")), json.load(open(f"{sparse}.json"))
        time_titles = entries[dense] - entries[sparse]
        total_instr = total_ns = 0
        for i, stage in enumerate(STAGES):
            instr = ((d[i + 1] - (d[i] if i else 0)) - (s[i + 1] - (s[i] if i else 0))) / titles
            if i == 0:
                ns = (median_ms(md, stage) - median_ms(ms, stage)) * 1e6 / time_titles
            else:
                ns = (difference(md, stage, STAGES[i - 1]) - difference(ms, stage, STAGES[i - 1])) * 1e6 / time_titles
            total_instr += instr
            total_ns += ns
            print(f"{dense:10s} {PARTS[stage]:24s} {instr:12.1f} {ns:8.1f}")
        print(f"{dense:10s} {'the whole tool':24s} {total_instr:12.1f} {total_ns:8.1f}")


def title_costs():
    print()
    print("== a title's cost: each dense page beside its sparse twin ==")
    title_ns = {}
    for name, dense, sparse in (line.split() for line in open("twins.txt")):
        m = json.load(open(f"{name}-twins.json"))
        titles = int(dense) - int(sparse)
        tool = difference(m, "dense", "sparse")
        beyond = statistics.median(
            (d - s) - (dj - sj) for d, s, dj, sj in zip(rounds(m, "dense"), rounds(m, "sparse"),
                                                         rounds(m, "dense_job"), rounds(m, "sparse_job")))
        title_ns[name] = beyond * 1e6 / titles
        print(f"  {name}: {titles} titles more; the tool {tool * 1e6 / titles:.1f} ns a title, "
              f"the floor {(tool - beyond) * 1e6 / titles:.1f} ns, beyond the floor {title_ns[name]:.1f} ns")
    return title_ns


def title_instructions():
    """Instructions a title, the whole tool: the dense page's less its sparse
    twin's, over the difference of their entries (instructions.txt)."""
    counts = {line.split()[0]: [int(x) for x in line.split()[1:]] for line in open("instructions.txt") if line.strip()}
    if "lines-2k" not in counts or "lines-2k-sparse" not in counts:
        return None
    d, s = counts["lines-2k"], counts["lines-2k-sparse"]
    return (d[-1] - s[-1]) / (d[0] - s[0])


def targets_met(shapes, forced, title_ns):
    targets = []  # (what, figure, bound)
    print()
    print("== the targets ==")
    for label, tool in [("tool", "all")] + [(f"{k} forced", k) for k in forced]:
        for name, size, entries in shapes:
            m = json.load(open(f"{name}.json"))
            sparse = name.endswith("-sparse")
            bound = 2.0 if tool in ("ssse3", "sse2") else 1.1 if sparse else 1.5
            if tool in ("ssse3", "sse2") and sparse:
                continue
            targets.append((f"{name}: {label} / job floor", ratio(m, tool, "job"), bound))
    instructions = title_instructions()
    if instructions is not None:
        targets.append(("a title beyond its sparse twin, instructions", instructions, 200))
    if "lines-2k" in title_ns:
        targets.append(("a title beyond the floor, ns (2 KB lines)", title_ns["lines-2k"], 100))
    b = json.load(open("batch.json"))
    targets.append(("500 runs on a 100 KB page / the job floor's", ratio(b, "threadlist", "job"), 1.1))
    rss = [int(line.split()[1]) for line in open("rss.txt")]
    targets.append(("peak resident memory, MiB (the most of any page)", max(rss) / 1024, 4))
    met = 0
    for what, figure, bound in targets:
        ok = figure <= bound
        met += ok
        print(f"  {what:52s} {figure:7.2f}  target {bound:g}  {'met' if ok else 'NOT met'}")
    print(f"  {met} of {len(targets)} met")


if __name__ == "__main__":
    main()
