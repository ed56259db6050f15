#!/usr/bin/env python3
"""Runs threadlist many times at once into one shared out.txt, with signals
of every terminating kind and SIGKILL sent at random moments, for a bounded
time, and checks that out.txt and the runs' statuses always agree:

- a run that completed (status 0, or 1 for its page or its standard
  output) has its whole section in out.txt, exactly once;
- a run that failed its report, or died of a signal it could catch, has
  none of it there;
- a run killed by SIGKILL, which nothing can catch, has at most one
  section there, its own: whole, or cut short (a prefix), if the kill came
  while the section went in.

Sections spill into spools (over 1 MiB) in most runs. Runs go in batches;
out.txt is checked and emptied after each batch. Prints what it saw, and
exits 1 at the first disagreement.

usage: bench/stress.py [--seconds N] [--jobs N] [--seed N] [BUILD_DIR]
       (BUILD_DIR holds the threadlist binary; default build/bench)
"""
import argparse
import os
import random
import re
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
CATCHABLE = [
    signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
    signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGALRM,
    signal.SIGTERM, signal.SIGSTKFLT, signal.SIGIO, signal.SIGPWR, signal.SIGSYS, signal.SIGXCPU,
    signal.SIGVTALRM, signal.SIGPROF, signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX,
]
HEADER = b"\r\n*-*-*-*File: "
HEADER_LINE = re.compile(rb"\r\n\*-\*-\*-\*File: (run-\d+\.htm)\*-\*-\*-\*\r\n")


def build_tool(build):
    tool = os.path.join(build, "threadlist")
    if not os.access(tool, os.X_OK):
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count())], check=True, stdout=subprocess.DEVNULL)
    return os.path.abspath(tool)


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
    ap.add_argument("build", nargs="?", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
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
            subprocess.run([tool, path], cwd=scratch, stdout=subprocess.DEVNULL, check=True)
            took = time.monotonic() - t0
            with open(os.path.join(scratch, "out.txt"), "rb") as f:
                whole = f.read()
            shutil.rmtree(scratch)
            body = whole[whole.index(b"*-*-*-*\r\n") + 9:]
            bases.append((path, body, took))

        def expected(name, base):
            return HEADER + name.encode() + b"*-*-*-*\r\n" + bases[base][1]

        counts = {"runs": 0, "completed": 0, "signalled": 0, "killed": 0, "killed_whole": 0,
                  "killed_prefix": 0, "killed_none": 0, "batches": 0}
        run_id = 0
        out = os.path.join(work, "out.txt")
        until = time.monotonic() + args.seconds
        while time.monotonic() < until:
            counts["batches"] += 1
            runs = {}  # name -> (base, fate, status, stderr)
            active = []
            timers = []
            for _ in range(args.jobs * 6):
                run_id += 1
                name = "run-%06d.htm" % run_id
                base = rng.choice([0, 1, 1, 2, 2, 3])
                os.link(bases[base][0], os.path.join(work, name))
                fate = rng.random()
                fate = "none" if fate < 0.4 else "kill" if fate < 0.6 else "signal"
                while len(active) >= args.jobs:
                    active = [p for p in active if p[1].poll() is None]
                    time.sleep(0.001)
                proc = subprocess.Popen([tool, name], cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                if fate != "none":
                    sig = signal.SIGKILL if fate == "kill" else rng.choice(CATCHABLE)
                    delay = rng.uniform(0, 1.3 * bases[base][2])
                    t = threading.Timer(delay, lambda p=proc, s=sig: p.poll() is None and p.send_signal(s))
                    t.start()
                    timers.append(t)
                active.append((name, proc))
                runs[name] = [base, fate, proc]
            for t in timers:
                t.join()
            for name, (base, fate, proc) in runs.items():
                err = proc.stderr.read()
                proc.wait()
                runs[name] = (base, fate, proc.returncode, err)
                os.unlink(os.path.join(work, name))
            check(runs, out, expected, counts)
            if os.path.exists(out):
                os.unlink(out)
        leftovers = [f for f in os.listdir(work) if not f.startswith("base-")]
        if leftovers:
            fail("files left behind: %s" % leftovers)
        print("threadlist stress: seed %d, %.0f s, %d runs in %d batches of %d at a time"
              % (seed, args.seconds, counts["runs"], counts["batches"], args.jobs))
        print("  completed (status 0 or 1, section whole, once):        %6d" % counts["completed"])
        print("  died of a catchable signal (none of the section left): %6d" % counts["signalled"])
        print("  killed by SIGKILL:                                     %6d" % counts["killed"])
        print("    section whole / cut short / none:        %6d / %d / %d"
              % (counts["killed_whole"], counts["killed_prefix"], counts["killed_none"]))
        print("  disagreements between a status and out.txt:                0")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fail(what):
    print("threadlist stress: FAILED: " + what, file=sys.stderr)
    sys.exit(1)


def check(runs, out, expected, counts):
    data = b""
    if os.path.exists(out):
        with open(out, "rb") as f:
            data = f.read()
    # Split out.txt into the stretches that sections start; a stretch that
    # does not start with a whole header line is a killed run's cut-short
    # header.
    starts = [m.start() for m in re.finditer(re.escape(HEADER), data)]
    if data and (not starts or starts[0] != 0):
        starts.insert(0, 0)
    found = {}  # name -> bytes
    fragments = []
    for i, at in enumerate(starts):
        stretch = data[at:starts[i + 1] if i + 1 < len(starts) else len(data)]
        m = HEADER_LINE.match(stretch)
        if m is None:
            fragments.append(stretch)
            continue
        name = m.group(1).decode()
        if name not in runs:
            fail("a section of an unknown run: %r" % stretch[:80])
        if name in found:
            fail("%s has two sections" % name)
        found[name] = stretch
    for name, (base, fate, status, err) in runs.items():
        counts["runs"] += 1
        want = expected(name, base)
        got = found.get(name)
        report_failed = b"out.txt" in err or (status == 1 and b"threadlist: /" in err)
        if status in (0, 1) and not report_failed:
            counts["completed"] += 1
            if got != want:
                fail("%s completed with status %d but its section is %s (stderr %r)"
                     % (name, status, "missing" if got is None else "not whole", err))
        elif status == -signal.SIGKILL:
            counts["killed"] += 1
            if got is None:
                counts["killed_none"] += 1
            elif got == want:
                counts["killed_whole"] += 1
            elif want.startswith(got):
                counts["killed_prefix"] += 1
            else:
                fail("%s was killed and left bytes that are not its own section" % name)
        else:
            counts["signalled"] += 1
            if status >= 0 and not report_failed:
                fail("%s ended with status %d (stderr %r)" % (name, status, err))
            if got is not None:
                fail("%s ended with status %d but left %d bytes of its section" % (name, status, len(got)))
    # A cut-short header belongs to a killed run that has no other bytes.
    orphans = [n for n, (b, f, s, e) in runs.items() if s == -signal.SIGKILL and n not in found]
    for fragment in fragments:
        owner = next((n for n in orphans if expected(n, runs[n][0]).startswith(fragment)), None)
        if owner is None:
            fail("bytes that no killed run can own: %r" % fragment[:80])
        orphans.remove(owner)
        counts["killed_none"] -= 1
        counts["killed_prefix"] += 1


if __name__ == "__main__":
    main()
