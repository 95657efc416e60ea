#!/usr/bin/env python3
"""Tests of scripts/mutate.py: the breaks it finds on a line, and that the file it broke is put
back when the sampler is stopped part way."""

import importlib.util
import os
import random
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("mutate", os.path.join(HERE, "mutate.py"))
mutate = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mutate)


def breaks(line):
    return {(kind, new.strip()) for kind, new in mutate.line_sites(line, mutate.mask_strings(line))}


class LineSitesTest(unittest.TestCase):
    def test_each_kind_of_break(self):
        cases = [
            ("comparison loosened", "  if (offset < size) {", ("comparison", "if (offset <= size) {")),
            ("comparison flipped", "  ok = a == b;", ("comparison", "ok = a != b;")),
            ("condition negated", "  while (more(x)) {", ("negated", "while (!(more(x))) {")),
            ("guard dropped", "  if (n == 0) return absl::OkStatus();",
             ("guard dropped", "if (false) return absl::OkStatus();")),
            ("number off by one", "  int k = 7;", ("off by one", "int k = 8;")),
            ("number set to 0", "  int k = 7;", ("set to 0", "int k = 0;")),
            ("offset set to 0", "  read(start, o, kContext);", ("set to 0", "read(start, 0, kContext);")),
            ("count off by one", "  copy(dst, src.bytes);", ("off by one", "copy(dst, (src.bytes + 1));")),
            ("plus one dropped", "  next = first + 1;", ("off by one", "next = first;")),
            ("call dropped", "  mtcp->release_buffer(id);", ("call dropped", "(void)0;  // mutated: call dropped")),
        ]
        for name, line, want in cases:
            with self.subTest(name):
                self.assertIn(want, breaks(line))

    def test_strings_templates_and_declared_names_are_left_alone(self):
        cases = [
            ("inside a string", '  msg = "a < b == c";', ["<=", "!=", "||"]),
            ("template brackets", "  std::vector<int> v;", ["<=", ">="]),
            ("hex digits", "  x = 0x10;", ["0x11", "1x10", "0x0"]),
            ("a declared size", "  uint64_t size = total;", ["uint64_t 0", "uint64_t (size"]),
            ("an assigned offset", "  t.offset = base;", ["0 = base", "(t.offset + 1) ="]),
            ("a return is no dropped call", "  return f(x);", ["(void)0"]),
        ]
        for name, line, never in cases:
            with self.subTest(name):
                for _, new in breaks(line):
                    for text in never:
                        self.assertNotIn(text, new)

    def test_an_early_return_opens_functions_it_can_return_from(self):
        lines = textwrap.dedent("""\
            absl::Status Thing::run(int a,
                                    int b) {
              return work(a, b);
            }
            int other() {
              return 1;
            }
        """).splitlines(keepends=True)
        sites = [(i, new) for i, kind, new in mutate.candidate_sites(lines) if kind == "early return"]
        self.assertEqual(sites, [(1, "                        int b) { return absl::OkStatus();\n")])

    def test_picks_at_most_one_site_a_line_and_repeats_with_its_seed(self):
        lines = ["  if (a < b && c == d) x = 1;\n"] * 3 + ["  f(2);\n"]
        first = mutate.pick_sites(lines, 3, random.Random(5))
        self.assertEqual(len({i for i, _, _ in first}), 3)
        self.assertEqual(first, mutate.pick_sites(lines, 3, random.Random(5)))

    def test_a_files_sites_hang_on_its_seed_and_path_alone(self):
        lines = ["  if (a < b) x = %d;\n" % i for i in range(40)]
        once = mutate.pick_sites(lines, 3, mutate.file_rng(7, "core/a.cc"))
        # Drawing for other files first, as a run over more files does, changes nothing.
        mutate.pick_sites(lines, 3, mutate.file_rng(7, "core/b.cc"))
        self.assertEqual(once, mutate.pick_sites(lines, 3, mutate.file_rng(7, "core/a.cc")))
        self.assertNotEqual(once, mutate.pick_sites(lines, 3, mutate.file_rng(8, "core/a.cc")))


class RestoreTest(unittest.TestCase):
    def test_a_stopped_sampler_puts_the_file_back(self):
        with tempfile.TemporaryDirectory(dir=os.environ.get("TEST_TMPDIR")) as tmp:
            path = os.path.join(tmp, "file.cc")
            with open(path, "w") as f:
                f.write("original\n")
            child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""\
                import importlib.util, sys, time
                spec = importlib.util.spec_from_file_location("m", sys.argv[1])
                m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)
                r = m.Restorer(); r.hold(sys.argv[2], "original\\n")
                open(sys.argv[2], "w").write("mutant\\n")
                print("ready", flush=True)
                time.sleep(120)
            """), os.path.join(HERE, "mutate.py"), path], stdout=subprocess.PIPE)
            self.assertEqual(child.stdout.readline().strip(), b"ready")
            with open(path) as f:
                self.assertEqual(f.read(), "mutant\n")
            child.send_signal(signal.SIGTERM)
            self.assertEqual(child.wait(timeout=60), 128 + signal.SIGTERM)
            with open(path) as f:
                self.assertEqual(f.read(), "original\n")
            self.assertFalse(os.path.exists(path + ".mutate-original"))


class RunTest(unittest.TestCase):
    def test_a_run_past_its_limit_ends_with_everything_it_started(self):
        # A test program that outlives the shell that started it holds the output open: the run
        # must still end at its limit, and take the program with it.
        code, out = mutate.run(["sh", "-c", "sleep 1000 & echo $!; wait"], HERE, 1)
        self.assertIsNone(code)
        pid = int(out.split()[0])
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and alive(pid):
            time.sleep(0.05)
        self.assertFalse(alive(pid))


def alive(pid):
    """Whether pid runs (a zombie waiting for its parent to reap it does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main()
