#!/usr/bin/env python3
"""Runs threadlist many times at once into one shared out.txt, with signals
of every terminating kind and SIGKILL sent at random moments, for a bounded
time, and checks that out.txt and the runs' statuses always agree:

- a run that completed (status 0, or 1 for its page or its standard
  output) has its whole section in out.txt, exactly once;
- a run that failed its report, or died of a signal it could catch, has
  none of it there;
- a run killed by SIGKILL, which nothing can catch, has at most one
  section there, its own: whole, or cut short (a prefix, down to one
  byte), if the kill came while the section went in. The next run appends
  right after the cut, so such a piece can stand anywhere: after the last
  section, between two sections, or next to another killed run's piece.

Every byte of out.txt must belong to a run by these rules (check_batch);
any byte that none can own is a disagreement too.

Sections spill into spools (over 132 KiB) in most runs. Runs go in batches;
out.txt is checked and emptied after each batch. Prints the seed first and
what it saw at the end, and exits 1 at the first disagreement. A
disagreement keeps its batch in a folder of its own (under --keep; the
system's temporary folder by default): out.txt, runs.json (the seed, the
batch, and each run's page, fate, signal, delay, status and standard
error) and the section bodies, so that --recheck FOLDER checks it again
and --seed repeats the run's random choices.

usage: tests/stress.py [--seconds N] [--jobs N] [--seed N] [--keep DIR] [BUILD_DIR]
       tests/stress.py --recheck FOLDER
       (BUILD_DIR holds the threadlist binary; default build/bench)
"""
import argparse
import collections
import heapq
import json
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Every signal whose default action ends a process, but the two the tool
# ignores on purpose (SIGPIPE and SIGXFSZ come back as write errors).
# SIGSTKFLT and SIGPWR are only where the system has them (MIPS has no
# SIGSTKFLT).
CATCHABLE = [getattr(signal, name) for name in (
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGUSR1",
    "SIGSEGV", "SIGUSR2", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGIO", "SIGPWR", "SIGSYS", "SIGXCPU",
    "SIGVTALRM", "SIGPROF") if hasattr(signal, name)] + [
    signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]
# Every section opens with this; its first byte is nowhere else in it.
HEADER = b"\r\n*-*-*-*File: "
# A run takes well under a second; one that has not ended after this many
# hangs, and fails the check instead of stalling it.
RUN_LIMIT = 60
assert HEADER.count(HEADER[:1]) == 1


# ---------------------------------------------------------------------------
# The check: which run owns each byte of out.txt.

# One run, as the check sees it: the bytes its whole section would be, its
# status (negative: the signal that ended it) and its standard error.
Run = collections.namedtuple("Run", "section status stderr")

TALLY = ("runs", "completed", "signalled", "killed", "killed_whole", "killed_prefix", "killed_none",
         "killed_short")


class Disagreement(Exception):
    """out.txt and the runs' statuses do not agree."""


def fate_of(name, run):
    """'completed' (its whole section, once), 'killed' (SIGKILL: whole, a
    prefix, or nothing) or 'ended' (a catchable signal or a failed report:
    nothing)."""
    report_failed = b"out.txt" in run.stderr or (run.status == 1 and b"threadlist: /" in run.stderr)
    if run.status in (0, 1) and not report_failed:
        return "completed"
    if run.status == -signal.SIGKILL:
        return "killed"
    if run.status >= 0 and not report_failed:
        raise Disagreement("%s ended with status %d (stderr %r)" % (name, run.status, run.stderr))
    return "ended"


def check_batch(data, runs):
    """Checks one batch: data is out.txt's bytes, runs maps each run's name
    to its Run. Returns the tally (TALLY's counts), or raises Disagreement
    with what is wrong.

    out.txt must be a row of pieces, each owned by a different run: the
    whole section of a run that completed or was killed, or a proper prefix
    of a killed run's section. Where a piece is cut short before its name,
    several killed runs could own it; those pieces get their owners last,
    by matching them to the killed runs that own nothing else."""
    fates = {name: fate_of(name, run) for name, run in runs.items()}
    for name, run in runs.items():
        if not run.section.startswith(HEADER):
            raise ValueError("%s: a section must open with %r" % (name, HEADER))
    pieces, furthest = _explain(data, runs, fates)
    if pieces is None:
        raise Disagreement(_diagnose(data, runs, fates, furthest))
    owned = {owner: (start, end) for start, end, owner in pieces}
    tally = dict.fromkeys(TALLY, 0)
    for name, run in runs.items():
        tally["runs"] += 1
        fate = fates[name]
        if fate == "completed":
            tally["completed"] += 1
        elif fate == "ended":
            tally["signalled"] += 1
        else:
            tally["killed"] += 1
            if name not in owned:
                tally["killed_none"] += 1
            elif owned[name][1] - owned[name][0] == len(run.section):
                tally["killed_whole"] += 1
            else:
                tally["killed_prefix"] += 1
                if owned[name][1] - owned[name][0] < len(HEADER):
                    tally["killed_short"] += 1
    return tally


def _explain(data, runs, fates):
    """Splits data into pieces and finds each one's owner. Returns (pieces,
    furthest): pieces is a list of (start, end, owner) in the order of
    out.txt, or None where no split and no choice of owners explains every
    byte; furthest is the offset from which the bytes could not be
    explained."""
    n = len(data)
    owners = [name for name in runs if fates[name] != "ended"]
    killed = frozenset(name for name in owners if fates[name] == "killed")
    completed = frozenset(name for name in owners if fates[name] == "completed")

    def may_start(q):
        # A piece at q either opens with the whole of HEADER, or it is cut
        # short inside HEADER and the next piece (or the end) follows it
        # at once: that next piece opens with HEADER's first byte, which
        # HEADER has nowhere else.
        if q == n or data.startswith(HEADER, q):
            return True
        k = _common_prefix(data, q, HEADER)
        return k == len(HEADER) or (k > 0 and (q + k == n or data[q + k] == HEADER[0]))

    def pieces_at(p):
        # (end, owners, whole) for every piece that could start at p: whole
        # sections first, then cut-short ones, the longest first.
        found = []
        for name in owners:
            section = runs[name].section
            if data.startswith(section, p):
                found.append((p + len(section), frozenset([name]), True))
        cut = collections.defaultdict(set)
        for name in killed:
            section = runs[name].section
            agree = min(_common_prefix(data, p, section), len(section) - 1)
            if agree == 0:
                continue
            if p + agree == n:
                cut[n].add(name)
            q = data.rfind(HEADER[:1], p + 1, p + agree + 1)
            while q > p:
                if may_start(q):
                    cut[q].add(name)
                q = data.rfind(HEADER[:1], p + 1, q)
        for end in sorted(cut, reverse=True):
            found.append((end, frozenset(cut[end]), False))
        return found

    # The offsets that a row of pieces can reach from the start, with no
    # more pieces than there are runs to own them, and the pieces from each.
    limit = len(owners)
    steps = {}
    fewest = {0: 0}
    queue = [0]
    while queue:
        p = heapq.heappop(queue)
        if p in steps:
            continue
        steps[p] = pieces_at(p) if p < n and fewest[p] < limit else []
        for end, _, _ in steps[p]:
            if end not in fewest or fewest[end] > fewest[p] + 1:
                fewest[end] = fewest[p] + 1
                heapq.heappush(queue, end)
    # The offsets from which such a row goes on to the end of out.txt.
    live = set()
    for p in sorted(steps, reverse=True):
        if p == n or any(end in live for end, _, _ in steps[p]):
            live.add(p)
    if 0 not in live:
        return None, max(steps)

    # Owners: every piece a run of its own, every completed run's whole
    # section there. A cut-short piece that more than one killed run could
    # own waits in `open_pieces` for the matching at the end.
    row = []
    failed = set()
    reached = [0]

    def assign(p, taken, open_pieces):
        reached[0] = max(reached[0], p)
        if p == n:
            if not completed <= taken:
                return None
            return _match([owners_ for _, _, owners_ in open_pieces], killed - taken)
        key = (p, taken, tuple(sorted(tuple(sorted(o)) for _, _, o in open_pieces)))
        if key in failed:
            return None
        for end, could, whole in steps[p]:
            if end not in live:
                continue
            free = could - taken
            if not free:
                continue
            for name in sorted(free) if whole or len(free) == 1 else [None]:
                if name is not None:
                    now_taken, now_open = taken | {name}, open_pieces
                else:
                    now_taken, now_open = taken, open_pieces + ((p, end, free),)
                if _match([o for _, _, o in now_open], killed - now_taken) is None:
                    continue
                row.append((p, end, name))
                matched = assign(end, now_taken, now_open)
                if matched is not None:
                    return matched
                row.pop()
        failed.add(key)
        return None

    matched = assign(0, frozenset(), ())
    if matched is None:
        return None, reached[0]
    pieces = []
    next_open = iter(matched)
    for start, end, name in row:
        pieces.append((start, end, name if name is not None else next(next_open)))
    return pieces, n


def _match(could, free):
    """A different owner from free for each set of could (in order), or
    None where there is no such choice."""
    owner_of = {}  # run -> index into could

    def place(i, seen):
        for name in sorted(could[i] & free):
            if name in seen:
                continue
            seen.add(name)
            if name not in owner_of or place(owner_of[name], seen):
                owner_of[name] = i
                return True
        return False

    for i in range(len(could)):
        if not place(i, set()):
            return None
    chosen = {i: name for name, i in owner_of.items()}
    return [chosen[i] for i in range(len(could))]


def _common_prefix(data, p, section):
    """How many bytes of data from p agree with the start of section."""
    limit = min(len(section), len(data) - p)
    good, step = 0, 32
    while good < limit:
        end = min(limit, good + step)
        if data[p + good:p + end] == section[good:end]:
            good, step = end, step * 4
            continue
        while end - good > 1:  # agrees up to good, not up to end
            mid = (good + end) // 2
            if data[p + good:p + mid] == section[good:mid]:
                good = mid
            else:
                end = mid
        return good
    return good


def _diagnose(data, runs, fates, furthest):
    """The first thing found wrong, in the words of the runs."""
    for name, run in runs.items():
        opening = HEADER + name.encode()  # its header, as far as its name
        fate = fates[name]
        if fate == "completed":
            times = data.count(run.section)
            if times != 1:
                return "%s completed with status %d but its section is %s (stderr %r)" % (
                    name, run.status,
                    "not whole" if times == 0 and opening in data else
                    "missing" if times == 0 else "there %d times" % times, run.stderr)
        elif fate == "ended" and opening in data:
            return "%s ended with status %d but left bytes of its section, at offset %d" % (
                name, run.status, data.index(opening))
        elif fate == "killed" and data.count(opening) > 1:
            return "%s was killed and left its header %d times" % (name, data.count(opening))
    return "bytes that no run can own, at offset %d of %d: %r, then %r" % (
        furthest, len(data), data[max(0, furthest - 40):furthest], data[furthest:furthest + 80])


# ---------------------------------------------------------------------------
# A failed batch's evidence.

def keep_evidence(parent, seed, batch, jobs, tool, data, records, bodies, message):
    """Keeps a failed batch in a new folder under parent and returns its
    path: out.txt, the section bodies of the base pages (base-N.body) and
    runs.json (the seed, the batch and each run's record: name, base page,
    fate, signal, delay, status, standard error)."""
    folder = tempfile.mkdtemp(prefix="threadlist-stress-failed-", dir=parent)
    with open(os.path.join(folder, "out.txt"), "wb") as f:
        f.write(data)
    for n, body in enumerate(bodies):
        with open(os.path.join(folder, "base-%d.body" % n), "wb") as f:
            f.write(body)
    with open(os.path.join(folder, "runs.json"), "w") as f:
        json.dump({"seed": seed, "batch": batch, "jobs": jobs, "tool": tool, "message": message,
                   "runs": [dict(r, stderr=r["stderr"].decode("latin-1")) for r in records]}, f, indent=1)
    return folder


def load_evidence(folder):
    """out.txt's bytes, the runs as check_batch takes them, and runs.json's
    contents, from a folder that keep_evidence made."""
    with open(os.path.join(folder, "runs.json")) as f:
        kept = json.load(f)
    with open(os.path.join(folder, "out.txt"), "rb") as f:
        data = f.read()
    bodies = {}
    runs = {}
    for r in kept["runs"]:
        if r["base"] not in bodies:
            with open(os.path.join(folder, "base-%d.body" % r["base"]), "rb") as f:
                bodies[r["base"]] = f.read()
        runs[r["name"]] = Run(section_of(r["name"], bodies[r["base"]]), r["status"],
                              r["stderr"].encode("latin-1"))
    return data, runs, kept


def section_of(name, body):
    return HEADER + name.encode() + b"*-*-*-*\r\n" + body


def recheck(folder):
    data, runs, kept = load_evidence(folder)
    print("threadlist stress: rechecking batch %d of seed %d (%d runs, out.txt %d bytes)"
          % (kept["batch"], kept["seed"], len(runs), len(data)))
    try:
        tally = check_batch(data, runs)
    except Disagreement as e:
        print("threadlist stress: FAILED: %s" % e, file=sys.stderr)
        return 1
    print("threadlist stress: the batch agrees: %s" % ", ".join("%s %d" % kv for kv in tally.items()))
    return 0


# ---------------------------------------------------------------------------
# The runs.

def build_tool(build):
    tool = os.path.join(build, "threadlist")
    if not os.access(tool, os.X_OK):
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count())], check=True, stdout=subprocess.DEVNULL)
    return os.path.abspath(tool)


def signal_name(sig):
    try:
        return signal.Signals(sig).name
    except ValueError:
        return "SIGRTMIN+%d" % (sig - signal.SIGRTMIN)


def page(titles, seed):
    rng = random.Random(seed)
    rows = ["<html><body><table>\r\n"]
    for i in range(titles):
        words = " ".join(rng.choice(["signal", "wagon", "layout", "caf\u00e9", "track", "DCC"]) for _ in range(4))
        rows.append('<tr><td><a href="showthread.php?t=%d" id="t%d">%s %d</a></td></tr>\r\n' % (i, i, words, i))
    return "".join(rows + ["</table></body></html>\r\n"]).encode()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--jobs", type=int, default=4, help="runs at a time")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", default=tempfile.gettempdir(),
                    help="folder under which a failed batch is kept (default: %(default)s)")
    ap.add_argument("--recheck", metavar="FOLDER", help="check a kept batch again, and run nothing")
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()
    if args.recheck:
        return recheck(args.recheck)
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print("threadlist stress: seed %d, %d runs at a time, %.0f s" % (seed, args.jobs, args.seconds), flush=True)
    rng = random.Random(seed)
    tool = build_tool(args.build)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # signals that dump core are sent on purpose

    work = tempfile.mkdtemp(prefix="threadlist-stress-")
    try:
        # Base pages: sections of about 50 KB (in memory) and 1.2 to 3 MB
        # (spooled). Each run reads one through a hard link of its own name,
        # which its section's header names.
        bases = []
        for n, titles in enumerate([1000, 40000, 60000, 90000]):
            path = os.path.join(work, "base-%d.htm" % n)
            with open(path, "wb") as f:
                f.write(page(titles, n))
            scratch = os.path.join(work, "scratch")
            os.mkdir(scratch)
            t0 = time.monotonic()
            subprocess.run([tool, path], cwd=scratch, stdout=subprocess.DEVNULL, check=True, timeout=RUN_LIMIT)
            took = time.monotonic() - t0
            with open(os.path.join(scratch, "out.txt"), "rb") as f:
                whole = f.read()
            shutil.rmtree(scratch)
            body = whole[whole.index(b"*-*-*-*\r\n") + 9:]
            bases.append((path, body, took))

        counts = dict.fromkeys(TALLY, 0)
        batches = 0
        run_id = 0
        out = os.path.join(work, "out.txt")
        until = time.monotonic() + args.seconds
        while time.monotonic() < until:
            batches += 1
            records = []  # each run's name, base, fate, signal, delay, then status and stderr
            procs = []
            active = []
            timers = []
            for _ in range(args.jobs * 6):
                run_id += 1
                name = "run-%06d.htm" % run_id
                base = rng.choice([0, 1, 1, 2, 2, 3])
                os.link(bases[base][0], os.path.join(work, name))
                fate = rng.random()
                fate = "none" if fate < 0.4 else "kill" if fate < 0.6 else "signal"
                waiting_since = time.monotonic()
                while len(active) >= args.jobs and time.monotonic() - waiting_since < RUN_LIMIT:
                    active = [p for p in active if p.poll() is None]
                    time.sleep(0.001)
                proc = subprocess.Popen([tool, name], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                record = {"name": name, "base": base, "fate": fate, "signal": None, "delay": None}
                if fate != "none":
                    sig = signal.SIGKILL if fate == "kill" else rng.choice(CATCHABLE)
                    delay = rng.uniform(0, 1.3 * bases[base][2])
                    t = threading.Timer(delay, lambda p=proc, s=sig: p.poll() is None and p.send_signal(s))
                    t.start()
                    timers.append(t)
                    record.update(signal=signal_name(sig), delay=round(delay, 6))
                active.append(proc)
                procs.append(proc)
                records.append(record)
            for t in timers:
                t.join()
            hung = []
            for record, proc in zip(records, procs):
                try:
                    record["stderr"] = proc.communicate(timeout=RUN_LIMIT)[1]
                except subprocess.TimeoutExpired:
                    hung.append(record["name"])
                    proc.kill()
                    record["stderr"] = proc.communicate()[1]
                record["status"] = proc.returncode
                os.unlink(os.path.join(work, record["name"]))
            data = b""
            if os.path.exists(out):
                with open(out, "rb") as f:
                    data = f.read()
                os.unlink(out)
            runs = {r["name"]: Run(section_of(r["name"], bases[r["base"]][1]), r["status"], r["stderr"])
                    for r in records}
            try:
                if hung:
                    raise Disagreement("%s did not end within %d s" % (", ".join(hung), RUN_LIMIT))
                tally = check_batch(data, runs)
            except Disagreement as e:
                os.makedirs(args.keep, exist_ok=True)
                folder = keep_evidence(args.keep, seed, batches, args.jobs, tool, data, records,
                                       [b[1] for b in bases], str(e))
                fail("%s\n  seed %d, batch %d; kept in %s: out.txt, runs.json (every run's page, fate,"
                     " signal, delay, status and stderr) and the section bodies\n"
                     "  check it again: python3 %s --recheck %s\n"
                     "  the same random choices: python3 %s --seed %d --jobs %d %s"
                     % (e, seed, batches, folder, os.path.relpath(__file__), folder,
                        os.path.relpath(__file__), seed, args.jobs, args.build))
            for key in TALLY:
                counts[key] += tally[key]
        leftovers = [f for f in os.listdir(work) if not f.startswith("base-")]
        if leftovers:
            fail("files left behind: %s (seed %d)" % (leftovers, seed))
        print("threadlist stress: seed %d, %.0f s, %d runs in %d batches of %d at a time"
              % (seed, args.seconds, counts["runs"], batches, args.jobs))
        print("  completed (status 0 or 1, section whole, once):        %6d" % counts["completed"])
        print("  died of a catchable signal (none of the section left): %6d" % counts["signalled"])
        print("  killed by SIGKILL:                                     %6d" % counts["killed"])
        print("    section whole / cut short / none:        %6d / %d / %d"
              % (counts["killed_whole"], counts["killed_prefix"], counts["killed_none"]))
        print("    cut short within the header's first %d bytes:        %6d"
              % (len(HEADER), counts["killed_short"]))
        print("  disagreements between a status and out.txt:                0")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


def fail(what):
    print("threadlist stress: FAILED: " + what, file=sys.stderr)
    sys.exit(1)


if __name__ == "__main__":
    sys.exit(main())
