#!/usr/bin/env python3
"""A mutation sampler for developers: does a test fail when the behaviour it names breaks?

For each source file given, it picks N sites at random and makes one small break at each in
turn (a comparison flipped or loosened, a condition negated, a guard dropped, a number off by
one or set to 0, a call whose effect is dropped, an early return), builds only the test programs
that link that file, runs their tests with a time limit and restores the file, whatever happens
(a failed build, a hung test, Ctrl-C). Each break is printed with its verdict:

  killed      a test failed: the suite tells the break from the code
  survived    every test passed: no test tells them apart (a weak test, or an equivalent change)
  stillborn   the break did not compile (not counted)
  no tests    no test program links the file

    scripts/mutate.py [--build build] [-n 5] [--seed 1] [--timeout 120] [--programs RE] FILE...
    make mutate FILES="core/store/replica/replica.cc core/..." N=5 SEED=7

It is not a gate and its figures are not a count of tests: read each survivor beside the code
and decide whether a caller could tell the change apart. The build tree must be configured and
its test programs built once (`make build`: a program never built is not found); the sampler
builds them again from the sources as they are and lists their tests before it breaks anything,
and rebuilds what it touched with the restored file before it ends.
"""

import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# Lines never mutated: preprocessor lines, comments, logging and assertions (a break there is a
# log-only change or a crash on purpose), and declarations the compiler would reject anyway.
SKIP_LINE = re.compile(
    r"^\s*(#|//|\*|/\*|LOG\(|VLOG\(|CHECK|DCHECK|LOG_IF|VLOG_IF|static_assert|namespace|using |"
    r"template|case |default:|public:|private:|protected:|ABSL_)")
STRING = re.compile(r'"(?:\\.|[^"\\])*"|\'(?:\\.|[^\'\\])+\'')

# Binary comparisons as clang-format spaces them; templates and shifts have no spaces around
# a single bracket, so they are left alone.
COMPARISONS = [
    (" == ", " != "), (" != ", " == "), (" < ", " <= "), (" <= ", " < "), (" > ", " >= "),
    (" >= ", " > "), (" && ", " || "), (" || ", " && "),
]
NUMBER = re.compile(r"(?<![\w.])(\d+)(?![\w.'])")
# An offset, size or count read in an expression (not a call, not the left side of an
# assignment): `offset` -> `(offset + 1)` or `0`.
QUANTITY = re.compile(
    r"(?<![\w.>])((?:[A-Za-z_]\w*(?:\.|->))*(?:o|i|n|\w*(?:offset|count|size|bytes|length|len|"
    r"index|idx|begin|end|start)\w*))(?![\w(])(?!\s*(?:=[^=]|\+=|-=|\*=|/=|\+\+|--))")
CALL_STATEMENT = re.compile(
    r"^(\s*)((?:[A-Za-z_]\w*(?:::|\.|->))*[A-Za-z_]\w*\(.*\);)\s*(//.*)?$")
CONDITION = re.compile(r"\b(if|while) \(")
GUARDED_EXIT = re.compile(r"^(\s*)if \((.*)\) (return\b.*|continue;|break;)\s*$")
SIGNATURE_START = re.compile(r"^(absl::Status|bool|void)\s+[\w:~]+\(")
EARLY_RETURN = {"absl::Status": "return absl::OkStatus();", "bool": "return false;",
                "void": "return;"}


def mask_strings(line):
    """The line with every string and character literal blanked to spaces of its length, so
    that sites are never found inside them and columns stay the same."""
    return STRING.sub(lambda m: " " * len(m.group(0)), line)


def matching_paren(text, open_index):
    depth = 0
    for i in range(open_index, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


def balanced(text):
    return text.count("(") == text.count(")")


def line_sites(line, masked):
    """The breaks one line allows, as (kind, new line)."""
    sites = []
    for old, new in COMPARISONS:
        start = 0
        while True:
            i = masked.find(old, start)
            if i < 0:
                break
            sites.append(("comparison", line[:i] + new + line[i + len(old):]))
            start = i + 1
    for m in CONDITION.finditer(masked):
        open_index = m.end() - 1
        close = matching_paren(masked, open_index)
        if close < 0:
            continue
        cond = line[open_index + 1:close]
        sites.append(("negated", line[:open_index + 1] + "!(" + cond + ")" + line[close:]))
    guard = GUARDED_EXIT.match(masked)
    if guard and balanced(guard.group(2)):
        sites.append(("guard dropped", guard.group(1) + "if (false) " + line[guard.start(3):]))
    for m in NUMBER.finditer(masked):
        value = int(m.group(1))
        if value > 1 << 40:
            continue
        i, j = m.start(1), m.end(1)
        sites.append(("off by one", line[:i] + str(value + 1) + line[j:]))
        if value != 0:
            sites.append(("set to 0", line[:i] + "0" + line[j:]))
    for m in QUANTITY.finditer(masked):
        before = masked[:m.start(1)].rstrip()
        if before.endswith(("::", "~", "MG_ASSIGN_OR_RETURN(")) or re.search(r"\b(auto|const|int|size_t|uint\d+_t|int\d+_t|"
                                                     r"bool|char|double|float)[&*]?$", before):
            continue  # a declaration or a qualified name, not a value
        i, j = m.start(1), m.end(1)
        expr = line[i:j]
        sites.append(("off by one", line[:i] + "(" + expr + " + 1)" + line[j:]))
        sites.append(("set to 0", line[:i] + "0" + line[j:]))
    for old in (" + 1", " - 1"):
        i = masked.find(old)
        if i >= 0 and not masked[i + len(old):i + len(old) + 1].isalnum():
            sites.append(("off by one", line[:i] + line[i + len(old):]))
    call = CALL_STATEMENT.match(masked)
    if call and balanced(call.group(2)) and not re.match(r"\s*(return|delete|throw)\b", masked):
        sites.append(("call dropped", call.group(1) + "(void)0;  // mutated: call dropped"))
    return sites


def function_starts(lines):
    """(index of the line that opens the body, return type) of each function whose signature
    starts a line at column 0 with a type the sampler knows how to return early from."""
    starts = []
    i = 0
    while i < len(lines):
        m = SIGNATURE_START.match(lines[i])
        if m:
            for j in range(i, min(i + 8, len(lines))):
                text = lines[j].rstrip()
                if text.endswith("{"):
                    starts.append((j, m.group(1)))
                    i = j
                    break
                if text.endswith(";"):
                    break
        i += 1
    return starts


def candidate_sites(lines):
    """Every (line index, kind, new line) the file allows."""
    sites = []
    in_block_comment = False
    for index, line in enumerate(lines):
        stripped = line.strip()
        if in_block_comment:
            if "*/" in stripped:
                in_block_comment = False
            continue
        if stripped.startswith("/*") and "*/" not in stripped:
            in_block_comment = True
            continue
        if not stripped or SKIP_LINE.match(line):
            continue
        code = mask_strings(line.rstrip("\n"))
        comment = code.find("//")
        if comment >= 0:
            code = code[:comment]
        source = line[:len(code)]
        rest = line[len(code):]
        for kind, new in line_sites(source, code):
            sites.append((index, kind, new + rest if not new.endswith("\n") else new))
    for index, return_type in function_starts(lines):
        body = lines[index].rstrip("\n")
        sites.append((index, "early return", body + " " + EARLY_RETURN[return_type] + "\n"))
    return sites


def file_rng(seed, rel):
    """The random source of one file: drawn from the seed and the file's path alone, so that a
    run over some of the files picks the same sites in each as the run over all of them."""
    return random.Random("%d:%s" % (seed, rel))


def pick_sites(lines, count, rng):
    """count sites at random, at most one a line."""
    by_line = {}
    for index, kind, new in candidate_sites(lines):
        if not new.endswith("\n"):
            new += "\n"
        if new != lines[index]:
            by_line.setdefault(index, []).append((kind, new))
    chosen = rng.sample(sorted(by_line), min(count, len(by_line)))
    return [(index,) + rng.choice(by_line[index]) for index in sorted(chosen)]


def run(cmd, cwd, timeout):
    """(exit code, output) of cmd; (None, output so far) past timeout. What it started is killed
    with it: a test program left running would hold the output open, and the wait, for ever."""
    proc = subprocess.Popen(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return proc.returncode, out.decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        return None, out.decode(errors="replace")


class BuildTree:
    """What the build tree says about which objects compile a source and which test programs
    link them, and which ctest tests run each program."""

    def __init__(self, path):
        self.path = os.path.abspath(path)
        if not os.path.exists(os.path.join(self.path, "build.ninja")):
            sys.exit("mutate: %s is not a configured Ninja build tree (run `make build` once)"
                     % self.path)
        code, out = run(["ninja", "-C", self.path, "-t", "deps"], ROOT, 300)
        self.objects_of = {}
        obj = None
        for line in out.splitlines():
            if line and not line.startswith(" "):
                obj = line.split(":", 1)[0]
            elif obj and line.strip():
                dep = os.path.normpath(os.path.join(self.path, line.strip()))
                self.objects_of.setdefault(dep, set()).add(obj)
        self.list_tests()

    def list_tests(self):
        """Reads which ctest tests run each test program, as the programs last built list them."""
        code, out = run(["ctest", "--test-dir", self.path, "-N", "--show-only=json-v1"], ROOT, 300)
        if code != 0:
            sys.exit("mutate: ctest cannot list the tests of %s" % self.path)
        self.tests_of = {}
        for number, test in enumerate(json.loads(out)["tests"], start=1):
            command = test.get("command") or []
            program = next((c for c in command if c.startswith(self.path)), None)
            if program:
                self.tests_of.setdefault(os.path.normpath(program), []).append(number)

    def outputs(self, target):
        code, out = run(["ninja", "-C", self.path, "-t", "query", target], ROOT, 60)
        found, section = [], None
        for line in out.splitlines():
            if line.strip() == "outputs:":
                section = "outputs"
            elif line.strip().endswith(":") and not line.startswith("    "):
                section = None
            elif section == "outputs" and line.startswith("    "):
                found.append(line.strip().split(" ", 1)[-1] if line.strip().startswith("|")
                             else line.strip())
        return found

    def programs_linking(self, source):
        """The test programs whose link takes an object compiled from source."""
        objects = self.objects_of.get(os.path.abspath(source), set())
        programs, seen, todo = set(), set(), list(objects)
        while todo:
            target = todo.pop()
            if target in seen:
                continue
            seen.add(target)
            full = os.path.normpath(os.path.join(self.path, target))
            if full in self.tests_of:
                programs.add(target)
                continue
            if target.endswith((".o", ".a", ".so")):
                todo.extend(self.outputs(target))
        return sorted(programs)


class Restorer:
    """Puts the original text back on every way out, a signal included."""

    def __init__(self):
        self.path, self.text = None, None
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def hold(self, path, text):
        self.path, self.text = path, text
        with open(path + ".mutate-original", "w") as f:
            f.write(text)

    def restore(self):
        if self.path is None:
            return
        with open(self.path, "w") as f:
            f.write(self.text)
        # A later build must compile the restored file again: its time stays "now", newer
        # than the objects built from the mutant.
        os.utime(self.path, None)
        os.unlink(self.path + ".mutate-original")
        self.path, self.text = None, None

    def _on_signal(self, signum, frame):
        self.restore()
        sys.exit(128 + signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("-n", type=int, default=5, help="sites a file")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--timeout", type=int, default=120, help="seconds a test may take")
    parser.add_argument("--run-timeout", type=int, default=900,
                        help="seconds the tests of one mutant may take together; past it the run "
                             "is killed and the mutant counts as killed (a test's own TIMEOUT "
                             "property wins over --timeout)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--build-command", default=None,
                        help="command that builds the named targets in the tree, with {dir} "
                             "and {targets} (default: cmake --build {dir} -j JOBS --target ...)")
    parser.add_argument("--programs", default=None,
                        help="only the test programs whose name matches this regular expression "
                             "(a file that many programs link: its own folder's, say)")
    parser.add_argument("--json", default=None, help="also write every verdict to this file")
    args = parser.parse_args()

    seed = args.seed if args.seed is not None else int(time.time())
    tree = BuildTree(args.build)
    restorer = Restorer()
    print("mutate: seed %d, %d sites a file, tree %s" % (seed, args.n, tree.path), flush=True)

    def build(targets):
        if args.build_command:
            cmd = args.build_command.format(dir=tree.path, targets=" ".join(targets))
            return run(["bash", "-c", cmd], ROOT, 3600)
        cmd = ["cmake", "--build", tree.path, "-j", str(args.jobs)]
        for t in targets:
            cmd += ["--target", t]
        return run(cmd, ROOT, 3600)

    def selected_programs(path):
        programs = tree.programs_linking(path)
        if args.programs:
            programs = [p for p in programs if re.search(args.programs, os.path.basename(p))]
        return programs

    # The programs built from the sources as they are first, and their tests listed again: tests
    # added since the tree was last built would otherwise never run.
    every = sorted({p for source in args.files for p in selected_programs(os.path.abspath(source))})
    if every:
        code, out = build(every)
        if code != 0:
            sys.exit("mutate: the unbroken sources do not build:\n" + out[-4000:])
        tree.list_tests()

    tally, verdicts, touched = {}, [], set()
    for source in args.files:
        path = os.path.abspath(source)
        rel = os.path.relpath(path, ROOT)
        with open(path) as f:
            original = f.read()
        lines = original.splitlines(keepends=True)
        programs = selected_programs(path)
        if not programs:
            print("%s: no tests (no test program links it)" % rel, flush=True)
            tally["no tests"] = tally.get("no tests", 0) + 1
            continue
        names = [os.path.basename(p) for p in programs]
        tests = sorted(n for p in programs
                       for n in tree.tests_of[os.path.normpath(os.path.join(tree.path, p))])
        for index, kind, new in pick_sites(lines, args.n, file_rng(seed, rel)):
            mutant = lines[:index] + [new] + lines[index + 1:]
            restorer.hold(path, original)
            try:
                with open(path, "w") as f:
                    f.write("".join(mutant))
                code, out = build(programs)
                if code != 0:
                    verdict, detail = "stillborn", "does not compile"
                else:
                    selection = "0,0,0," + ",".join(str(t) for t in tests)
                    # The first failure decides: a break that hangs every test would otherwise
                    # cost the time limit once for each of them.
                    code, out = run(["ctest", "--test-dir", tree.path, "-I", selection,
                                     "-j", str(args.jobs), "--timeout", str(args.timeout),
                                     "--stop-on-failure"],
                                    ROOT, args.run_timeout)
                    failed = re.findall(r"^\s*\d+ - (\S+) \((?:Failed|Timeout|SEGFAULT|"
                                        r"Subprocess aborted|Exception|Child aborted)", out, re.M)
                    if code is None:
                        verdict, detail = "killed", "the tests did not end in time"
                    elif code != 0:
                        verdict = "killed"
                        detail = "%d of %d failed: %s" % (len(failed), len(tests),
                                                          ", ".join(failed[:4]))
                    else:
                        verdict, detail = "survived", "%d tests passed" % len(tests)
            finally:
                restorer.restore()
            tally[verdict] = tally.get(verdict, 0) + 1
            ran = " ".join(names) if len(names) <= 6 else "%d test programs" % len(names)
            print("%s:%d: %s: `%s` -> `%s`: %s (%s; %s)" % (
                rel, index + 1, kind, lines[index].strip(), new.strip(), verdict, detail, ran),
                flush=True)
            verdicts.append({"file": rel, "line": index + 1, "kind": kind,
                             "old": lines[index].strip(), "new": new.strip(), "verdict": verdict,
                             "detail": detail, "programs": names})
        touched.update(programs)
    # Leave the tree built from the restored files. Once at the end, not after each file: a build
    # may wait for a slot of a shared build gate, and a later file's build recompiles whatever
    # restored file its own programs link, since a restored file is newer than its objects.
    if touched:
        build(sorted(touched))
    print("mutate: " + ", ".join("%s %d" % kv for kv in sorted(tally.items())), flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seed": seed, "verdicts": verdicts}, f, indent=1)


if __name__ == "__main__":
    main()
