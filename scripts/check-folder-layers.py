#!/usr/bin/env python3
"""Checks that the folders of production code form layers.

Draws an edge from folder A to folder B for every `#include "B/x.h"` of a production file in A
that names a file of the tree (production: a .cc or .h that is not a *_test.cc, not under a
testing/ folder, not under tests/ or bench/). Fails, naming each, when
  - folders lie on a cycle (A includes, directly or through others, a folder that includes A):
    every strongly connected set is printed with the edges inside it and their include counts, or
  - a folder holds more than MAX_SOURCES production source files.

Usage: check-folder-layers.py [--root TREE]
"""

import argparse
import collections
import os
import re
import subprocess
import sys

MAX_SOURCES = 60
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def tracked_files(root):
    """The tree's files relative to root: git's view when root is a work tree, else a walk that
    leaves out build trees and hidden folders."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], check=True, capture_output=True).stdout.decode()
        return [f for f in out.split("\0") if f and os.path.isfile(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
            rel = os.path.relpath(folder, root)
            files += [n if rel == "." else os.path.join(rel, n) for n in names]
        return files


def is_production(path):
    if not path.endswith((".cc", ".h")) or path.endswith("_test.cc"):
        return False
    parts = path.split("/")
    return parts[0] not in ("tests", "bench") and "testing" not in parts[:-1]


def strongly_connected(nodes, edges):
    """Tarjan's algorithm, iterative: the sets of more than one folder."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for nxt in successors:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append(nxt)
                    on_stack.add(nxt)
                    work.append((nxt, iter(sorted(edges[nxt]))))
                    advanced = True
                    break
                if nxt in on_stack:
                    low[node] = min(low[node], index[nxt])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    members.append(member)
                    if member == node:
                        break
                if len(members) > 1:
                    found.append(sorted(members))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    root = parser.parse_args().root
    files = tracked_files(root)
    known = set(files)
    edges = collections.defaultdict(set)
    counts = collections.Counter()
    sources = collections.Counter()
    for path in filter(is_production, files):
        folder = os.path.dirname(path)
        sources[folder] += 1
        with open(os.path.join(root, path), errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m and m.group(1) in known:
                    target = os.path.dirname(m.group(1))
                    if target != folder:
                        edges[folder].add(target)
                        counts[(folder, target)] += 1
    failures = 0
    for members in strongly_connected(set(sources) | set(edges), edges):
        failures += 1
        print("folders that include each other: " + " ".join(members))
        inside = set(members)
        for a in members:
            for b in sorted(edges[a] & inside):
                print(f"  {a} -> {b} ({counts[(a, b)]} includes)")
    for folder, n in sorted(sources.items()):
        if n > MAX_SOURCES:
            failures += 1
            print(f"{folder} holds {n} source files (at most {MAX_SOURCES})")
    if failures:
        return 1
    print(f"{len(sources)} folders of production code form layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
