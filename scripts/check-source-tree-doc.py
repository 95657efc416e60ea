#!/usr/bin/env python3
"""Checks that docs/source-tree.md is a true map of the tree.

Fails, naming each miss, when
  - a folder that holds sources, tests, scripts or build files (.cc, .h, .py, .sh, .proto,
    CMakeLists.txt) is not named in backticks in the page's "## Folders" section, or
  - a repository path the page names in backticks (one with a '/' that starts with a top folder
    such as core/ or daemon/) exists neither as a file, nor as a folder, nor as a stem that a
    .h/.cc/.py/.sh/.proto suffix completes.

Forms the page may use: `a/{b,c}/d` stands for `a/b/d` and `a/c/d`; a `*` is a glob that must
match something; `a/b/...` names `a/b` and every folder beneath it (generated or vendored groups).

Usage: check-source-tree-doc.py [--root TREE] [--doc PAGE]
  --root  the tree to check (default: the checkout this script is in)
  --doc   the page to read (default: TREE/docs/source-tree.md)
"""

import argparse
import glob
import os
import re
import subprocess
import sys

TOP_FOLDERS = ("core/", "daemon/", "marrowgate/", "tests/", "bench/", "scripts/", "examples/",
               "cmake/", "docs/")
SOURCE_SUFFIXES = (".cc", ".h", ".py", ".sh", ".proto")
STEM_SUFFIXES = (".h", ".cc", ".py", ".sh", ".proto")
FOLDERS_HEADING = "## Folders"
BACKTICKED = re.compile(r"`([^`\n]+)`")
BRACES = re.compile(r"\{([^{}]*)\}")


def tree_files(root):
    """The tree's files relative to root: git's view when root is a work tree, else a walk."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True).stdout.decode()
        files = [f for f in out.split("\0") if f]
        # A build tree that .gitignore does not name is not part of the source tree.
        build_trees = [os.path.dirname(f) for f in files if os.path.basename(f) == "CMakeCache.txt"]
        files = [f for f in files if not any(f.startswith(b + "/") for b in build_trees if b)]
        # Deleted but not yet staged files are still in the index.
        return [f for f in files if os.path.isfile(os.path.join(root, f))]
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        # Hidden folders and build trees are not part of the source tree.
        dirnames[:] = [
            d for d in dirnames
            if not d.startswith(".")
            and not (rel == "." and d.startswith("build"))
            and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt"))
        ]
        for name in filenames:
            files.append(os.path.normpath(os.path.join(rel, name)))
    return files


def source_folders(files):
    """Folders (not the root) that directly hold a source, test, script or build file."""
    folders = set()
    for f in files:
        name = os.path.basename(f)
        folder = os.path.dirname(f)
        if folder and (name == "CMakeLists.txt" or name.endswith(SOURCE_SUFFIXES)):
            folders.add(folder)
    return folders


def expand_braces(text):
    match = BRACES.search(text)
    if not match:
        return [text]
    out = []
    for choice in match.group(1).split(","):
        out.extend(expand_braces(text[:match.start()] + choice + text[match.end():]))
    return out


def repo_paths(span):
    """The repository paths a backticked span names (after brace expansion), or none."""
    span = span.strip()
    if any(c.isspace() for c in span) or "/" not in span or not span.startswith(TOP_FOLDERS):
        return []
    return expand_braces(span)


def path_exists(root, path):
    group = path.endswith("/...")
    if group:
        path = path[:-len("/...")]
    path = path.rstrip("/")
    full = os.path.join(root, path)
    if "*" in path or "?" in path:
        return bool(glob.glob(full))
    if os.path.exists(full):
        return True
    return not group and any(os.path.isfile(full + s) for s in STEM_SUFFIXES)


def section(lines, heading):
    """(line number, text) of the lines under `heading` up to the next heading of its level."""
    out = []
    inside = False
    for number, line in enumerate(lines, 1):
        if line.startswith("## ") or line.startswith("# "):
            inside = line.rstrip() == heading
            continue
        if inside:
            out.append((number, line))
    return out


def named_folders(section_lines):
    """Folders the section names: exact ones, and prefixes that `a/b/...` covers."""
    exact, groups = set(), set()
    for _, line in section_lines:
        for span in BACKTICKED.findall(line):
            for path in repo_paths(span):
                if path.endswith("/..."):
                    groups.add(path[:-len("/...")].rstrip("/"))
                else:
                    exact.add(path.rstrip("/"))
    return exact, groups


def is_named(folder, exact, groups):
    if folder in exact:
        return True
    return any(folder == g or folder.startswith(g + "/") for g in groups)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=here)
    parser.add_argument("--doc", default=None)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    doc = args.doc or os.path.join(root, "docs", "source-tree.md")

    with open(doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    problems = []

    folders_section = section(lines, FOLDERS_HEADING)
    if not folders_section:
        problems.append(f'{doc}: no "{FOLDERS_HEADING}" section')
    exact, groups = named_folders(folders_section)
    for folder in sorted(source_folders(tree_files(root))):
        if not is_named(folder, exact, groups):
            problems.append(f'folder not named in "{FOLDERS_HEADING}": {folder}')

    for number, line in enumerate(lines, 1):
        for span in BACKTICKED.findall(line):
            for path in repo_paths(span):
                if not path_exists(root, path):
                    problems.append(f"{os.path.basename(doc)}:{number}: no such path: {path}")

    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problem(s) in {doc} against {root}", file=sys.stderr)
        return 1
    print(f"{doc} names every source folder of {root}, and every path it names exists")
    return 0


if __name__ == "__main__":
    sys.exit(main())
