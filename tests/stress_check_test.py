#!/usr/bin/env python3
"""The stress run's checker (check_batch in tests/stress.py), fed with
made-up out.txt contents and runs: which bytes a killed run may own, and
which bytes no run can.

usage: tests/stress_check_test.py [PATH_OF_STRESS_PY] [unittest options]
"""
import importlib.util
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
if len(sys.argv) > 1 and sys.argv[1].endswith(".py"):
    STRESS_PY = sys.argv.pop(1)
else:
    STRESS_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stress.py")
spec = importlib.util.spec_from_file_location("stress", STRESS_PY)
stress = importlib.util.module_from_spec(spec)
spec.loader.exec_module(stress)
Run = stress.Run
HEADER = stress.HEADER


def section(name, titles):
    return stress.section_of(name, b"".join(b"#%d: %s\r\n" % (i, t) for i, t in enumerate(titles, 1))
                             + b"\r\n\r\n")


A = section("run-000001.htm", [b"signal wagon", b"caf\xc3\xa9 layout"])
B = section("run-000002.htm", [b"track DCC"])
# Two killed runs whose names agree up to their last digit.
K = section("run-000012.htm", [b"wagon %d" % i for i in range(5000)])  # about 70 KB
L = section("run-000013.htm", [b"layout"])
S = section("run-000020.htm", [b"track"])
F = section("run-000021.htm", [b"DCC"])
RUNS = {
    "run-000001.htm": Run(A, 0, b""),
    "run-000002.htm": Run(B, 1, b"threadlist: run-000002.htm: Input/output error\n"),  # its page's fault
    "run-000012.htm": Run(K, -9, b""),
    "run-000013.htm": Run(L, -9, b""),
    "run-000020.htm": Run(S, -15, b""),
    "run-000021.htm": Run(F, 1, b"threadlist: out.txt: No space left on device\n"),
}


def runs_of(*sections):
    names = {s[len(HEADER):s.index(b"*-*-*-*\r\n")].decode() for s in sections}
    return {name: run for name, run in RUNS.items() if name in names}


class CheckBatch(unittest.TestCase):
    def test_bytes_that_runs_own(self):
        # label, out.txt, runs (default: all), (killed whole, cut short, none, cut short within HEADER)
        cases = [
            ("a 1-byte piece after a whole section", A + B + K[:1], None, (0, 1, 1, 1)),
            ("a 14-byte piece after a whole section", A + B + K[:14], None, (0, 1, 1, 1)),
            ("a 14-byte piece, the only killed run", A + B + K[:14], runs_of(A, B, K), (0, 1, 0, 1)),
            ("a piece between two whole sections", A + K[:40] + B, None, (0, 1, 1, 0)),
            ("a 1-byte piece between two whole sections", A + K[:1] + B, None, (0, 1, 1, 1)),
            ("a 14-byte piece between two whole sections", A + K[:14] + B, None, (0, 1, 1, 1)),
            ("a piece cut inside its name", A + K[:20] + B, None, (0, 1, 1, 0)),
            ("a piece before every section", K[:14] + A + B, None, (0, 1, 1, 1)),
            ("a piece cut in the middle of a long section", A + K[:len(K) // 2 + 3] + B, None, (0, 1, 1, 0)),
            ("a piece cut after its last line's CR", A + K[:-1] + B, None, (0, 1, 1, 0)),
            ("a piece cut after an entry's CR", A + K[:K.index(b"\r\n#3:") + 1] + B, None, (0, 1, 1, 0)),
            # Here the next section's CR LF agrees with the piece's run for
            # two more bytes: the piece ends before them.
            ("a piece cut before an entry's CR", A + K[:K.index(b"\r\n#3:")] + B, None, (0, 1, 1, 0)),
            ("a piece cut before its trailer", A + K[:-4] + B, None, (0, 1, 1, 0)),
            ("two pieces side by side", A + K[:45] + L[:5] + B, None, (0, 2, 0, 1)),
            ("two 1-byte pieces side by side", A + K[:1] + L[:1] + B, None, (0, 2, 0, 2)),
            ("two pieces cut before their names part", A + K[:16] + L[:16] + B, None, (0, 2, 0, 0)),
            # The first piece could be either killed run's, the second only
            # run-000012's: so the first is run-000013's.
            ("an open piece, then one of a known run", A + L[:24] + K[:25] + B, None, (0, 2, 0, 0)),
            ("a killed run's whole section", A + K + B, None, (1, 0, 1, 0)),
            ("a killed run's whole section and a piece", A + K + L[:3] + B, None, (1, 1, 0, 1)),
            ("nothing of the killed runs", A + B, None, (0, 0, 2, 0)),
            ("an empty out.txt, no run completed", b"", runs_of(K, S, F), (0, 0, 1, 0)),
        ]
        for label, data, runs, (whole, prefix, none, short) in cases:
            with self.subTest(label):
                runs = runs or RUNS
                tally = stress.check_batch(data, runs)
                self.assertEqual((tally["killed_whole"], tally["killed_prefix"], tally["killed_none"],
                                  tally["killed_short"]), (whole, prefix, none, short))
                self.assertEqual(tally["runs"], len(runs))

    def test_bytes_that_no_run_owns(self):
        # label, out.txt, runs (default: all), what the message says
        cases = [
            ("a completed section cut short", A[:-5] + B, None,
             "run-000001.htm completed with status 0 but its section is not whole"),
            ("a completed section cut short at the end", A + B[:-1], None,
             "run-000002.htm completed with status 1 but its section is not whole"),
            ("a completed section cut short in its header", A + B[:30], None,
             "run-000002.htm completed with status 1 but its section is not whole"),
            ("bytes that belong to nobody", A + b"garbage\r\n" + B, None,
             "bytes that no run can own, at offset %d" % len(A)),
            ("a section of an unknown run", A + section("run-000099.htm", [b"x"]) + B, None,
             "bytes that no run can own, at offset %d" % len(A)),
            ("a short piece and no killed run", A + K[:14] + B, runs_of(A, B),
             "bytes that no run can own, at offset %d" % len(A)),
            ("a piece whose name is no killed run's", A + B + A[:30], None,
             "bytes that no run can own, at offset %d" % len(A + B)),
            ("a piece that differs from its run's section", A + K[:60] + b"X" + B, None,
             "bytes that no run can own"),
            ("more pieces than killed runs", A + K[:14] + L[:14] + K[:1] + B, None,
             "bytes that no run can own"),
            ("a killed run's piece and its whole section", A + K[:14] + K + B, runs_of(A, B, K),
             "bytes that no run can own"),
            ("a killed run's named piece and its whole section", A + K[:25] + K + B, None,
             "bytes that no run can own"),
            ("a killed run's whole section twice", A + K + K + B, None,
             "run-000012.htm was killed and left its header 2 times"),
            ("a signalled run's section", A + S + B, None,
             "run-000020.htm ended with status -15 but left bytes of its section, at offset %d" % len(A)),
            ("a signalled run's piece, no killed run", A + S[:50] + B, runs_of(A, B, S),
             "run-000020.htm ended with status -15 but left bytes of its section"),
            ("a failed report's section", A + B + F, None,
             "run-000021.htm ended with status 1 but left bytes of its section"),
            ("a completed section twice", A + B + A, None,
             "run-000001.htm completed with status 0 but its section is there 2 times"),
            ("a completed section missing", A, None,
             "run-000002.htm completed with status 1 but its section is missing"),
            ("a status that is neither completed nor a signal's", A + B, dict(RUNS, **{"run-000030.htm": Run(
                section("run-000030.htm", [b"x"]), 3, b"")}), "run-000030.htm ended with status 3"),
        ]
        for label, data, runs, message in cases:
            with self.subTest(label):
                with self.assertRaises(stress.Disagreement) as caught:
                    stress.check_batch(data, runs or RUNS)
                self.assertIn(message, str(caught.exception))

    def test_a_kept_batch_checks_the_same_again(self):
        records = [
            {"name": "run-000001.htm", "base": 0, "fate": "none", "signal": None, "delay": None,
             "status": 0, "stderr": b""},
            {"name": "run-000002.htm", "base": 1, "fate": "kill", "signal": "SIGKILL", "delay": 0.25,
             "status": -9, "stderr": b""},
            {"name": "run-000003.htm", "base": 1, "fate": "signal", "signal": "SIGTERM", "delay": 0.5,
             "status": -15, "stderr": b"threadlist: \xff\n"},
        ]
        bodies = [b"#1: caf\xc3\xa9\r\n\r\n\r\n", b"#1: wagon\r\n#2: track\r\n\r\n\r\n"]
        sections = {r["name"]: stress.section_of(r["name"], bodies[r["base"]]) for r in records}
        for label, data in [("agrees", sections["run-000001.htm"] + sections["run-000002.htm"][:14]),
                            ("disagrees", sections["run-000001.htm"][:-1])]:
            with self.subTest(label), tempfile.TemporaryDirectory() as parent:
                runs = {r["name"]: Run(sections[r["name"]], r["status"], r["stderr"]) for r in records}
                try:
                    verdict = stress.check_batch(data, runs)
                except stress.Disagreement as e:
                    verdict = str(e)
                folder = stress.keep_evidence(parent, 1234, 7, 4, "/bin/threadlist", data, records, bodies,
                                              str(verdict))
                self.assertEqual(os.path.dirname(folder), parent)
                with open(os.path.join(folder, "runs.json")) as f:
                    kept = json.load(f)
                self.assertEqual((kept["seed"], kept["batch"]), (1234, 7))
                self.assertEqual([(r["name"], r["fate"], r["signal"], r["status"]) for r in kept["runs"]],
                                 [(r["name"], r["fate"], r["signal"], r["status"]) for r in records])
                again, kept_runs, _ = stress.load_evidence(folder)
                self.assertEqual((again, kept_runs), (data, runs))
                try:
                    self.assertEqual(stress.check_batch(again, kept_runs), verdict)
                except stress.Disagreement as e:
                    self.assertEqual(str(e), verdict)


if __name__ == "__main__":
    unittest.main()
