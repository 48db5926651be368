#!/usr/bin/env python3
"""Checks that the folders of one module tree depend downwards only.

    layers_test.py SOURCE_DIR TREE FOLDER...

TREE is the tree's path below SOURCE_DIR (ingest/pkg/ingest), the FOLDERs are its folders, lowest
first. A file of a folder (a source, a header, a test or its CMakeLists.txt) may name only its own
folder and the folders declared before it: an `#include "TREE/<folder>/..."` of a later folder, or
a library target of a later folder (the name in that folder's `kv_library(<name> ...)`), is an
upward dependency. An include of TREE outside every declared folder, a folder that is not declared
and a declared folder that does not exist are faults too, so that a new folder has to take its
place in the order. Before the tree, the check runs on a small tree of its own with one fault of
each kind, so that it cannot pass by finding nothing.
"""

import os
import re
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LIBRARY = re.compile(r"\bkv_library\(\s*([A-Za-z0-9_]+)")
SOURCES = (".cpp", ".hpp", ".h", ".cc")


def files_of(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCES) or name == "CMakeLists.txt":
                yield os.path.join(dirpath, name)


def check(source_dir, tree, folders):
    """The faults of the tree, one text each."""
    faults = []
    top = os.path.join(source_dir, tree)
    rank = {f: i for i, f in enumerate(folders)}
    present = sorted(e.name for e in os.scandir(top) if e.is_dir())
    for name in present:
        if name not in rank:
            faults.append(f"{tree}/{name}/: a folder that is not in the declared order")
    for name in folders:
        if name not in present:
            faults.append(f"{tree}/{name}/: declared but missing")
    for e in os.scandir(top):
        if e.is_file() and e.name.endswith(SOURCES):
            faults.append(f"{tree}/{e.name}: a source outside every declared folder")

    # Which folder each library target belongs to.
    owner = {}
    for name in folders:
        cmake = os.path.join(top, name, "CMakeLists.txt")
        if os.path.isfile(cmake):
            with open(cmake, encoding="utf-8") as f:
                for target in LIBRARY.findall(f.read()):
                    owner[target] = name
    target_use = re.compile(r"\b(" + "|".join(map(re.escape, owner)) + r")\b") if owner else None

    for name in folders:
        if name not in present:
            continue
        for path in files_of(os.path.join(top, name)):
            rel = os.path.relpath(path, source_dir)
            is_cmake = os.path.basename(path) == "CMakeLists.txt"
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().split("\n")
            for number, line in enumerate(lines, 1):
                used = []
                if is_cmake:
                    if target_use:
                        text = line.split("#", 1)[0]
                        for target in target_use.findall(text):
                            used.append((owner[target], f"the target {target}"))
                else:
                    m = INCLUDE.match(line)
                    if m and m.group(1).startswith(tree + "/"):
                        rest = m.group(1)[len(tree) + 1:]
                        folder = rest.split("/", 1)[0] if "/" in rest else None
                        if folder not in rank:
                            faults.append(f"{rel}:{number}: includes {m.group(1)}, which is in no "
                                          "declared folder")
                            continue
                        used.append((folder, m.group(1)))
                for folder, what in used:
                    if rank[folder] > rank[name]:
                        faults.append(f"{rel}:{number}: {name}/ uses {what} of {folder}/, which "
                                      "lies above it")
    return faults


def self_check():
    """The check on a tree of its own: clean where it should be, and every fault found."""
    with tempfile.TemporaryDirectory() as src:
        tree = "m"

        def write(path, text):
            full = os.path.join(src, tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)

        write("low/CMakeLists.txt", "kv_library(m_low SOURCES a.cpp DEPS kv_base)\n")
        write("low/a.hpp", '#pragma once\n#include "libs/base/error.hpp"\n')
        write("low/a.cpp", '#include "m/low/a.hpp"\n')
        write("high/CMakeLists.txt", "kv_library(m_high SOURCES b.cpp DEPS m_low)\n")
        write("high/b.cpp", '#include "m/high/b.hpp"\n#include "m/low/a.hpp"\n')
        write("high/b.hpp", "#pragma once\n")
        problems = check(src, tree, ["low", "high"])
        if problems:
            return [f"self-check: a clean tree gave: {p}" for p in problems]

        write("low/sub/c_test.cpp", '#include "m/high/b.hpp"\n')
        write("low/CMakeLists.txt",
              "kv_library(m_low SOURCES a.cpp DEPS kv_base)\n"
              "kv_test(m_low_test SOURCES sub/c_test.cpp DEPS m_low\n  m_high)  # m_high\n")
        write("high/d.cpp", '#include "m/gone.hpp"\n')
        write("stray/e.hpp", "#pragma once\n")
        write("f.cpp", "\n")
        want = [
            "m/stray/: a folder that is not in the declared order",
            "m/f.cpp: a source outside every declared folder",
            "m/low/CMakeLists.txt:3: low/ uses the target m_high of high/, which lies above it",
            "m/low/sub/c_test.cpp:1: low/ uses m/high/b.hpp of high/, which lies above it",
            "m/high/d.cpp:1: includes m/gone.hpp, which is in no declared folder",
        ]
        problems = check(src, tree, ["low", "high"])
        if sorted(problems) != sorted(want):
            return ["self-check: a tree with faults gave:"] + problems + ["instead of:"] + want
        problems = check(src, tree, ["low", "high", "stray", "none"])
        if "m/none/: declared but missing" not in problems:
            return ["self-check: a missing folder was not found"]
    return []


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip().split("\n\n")[0], file=sys.stderr)
        return 2
    source_dir, tree, folders = sys.argv[1], sys.argv[2].strip("/"), sys.argv[3:]
    faults = self_check()
    if not faults:
        faults = check(source_dir, tree, folders)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{tree}: {' < '.join(folders)}, every dependency points downwards")
    return 0


if __name__ == "__main__":
    sys.exit(main())
