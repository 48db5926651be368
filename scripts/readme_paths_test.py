#!/usr/bin/python3
"""Checks that every file or folder the README names is in the tree.

  readme_paths_test.py [README]   (default: README.md at the top of the repository)

A path is a backticked text without blanks that holds a "/" or ends in a file extension of ours
(".cpp", ".sh", ...), or in ".*" for a file's group ("dispatcher.*"). Not paths: options ("-x"),
C++ names ("a::b"), URLs, and absolute paths (the device's own, "/run/..."). Paths below build/
are what a build writes and are not checked.

A path is looked up in the top folder of the repository and, when it is not there, in the folders
of the paths named before it in the same section (from one "## " heading to the next) and their
parents, nearest first: after "`libs/kelv/client/`", "`fs_client.cpp`" must be a file of that
folder, of its parents or of another folder named earlier, not any file of that name anywhere. A
file-name pattern that starts with "*" ("`*_test.cpp`") names a convention and must match some
file of the tree. A README may write a pattern on purpose: "*" and "<name>" stand for any text
within one path component, and a trailing "..." for the folder's contents. Prints each path it
cannot find, with its line, and ends with 1 when there is one.
"""
import fnmatch
import os
import re
import subprocess
import sys

EXTENSIONS = ("cpp", "hpp", "h", "c", "sh", "py", "md", "txt", "conf", "service", "yaml", "yml",
              "json", "cmake")
PATH_LIKE = re.compile(r"^[\w.*<>+@-]+(/[\w.*<>+@-]*)*(/\.\.\.)?$")


def tree_entries(top):
    """The files of the tree and the folders that hold them, relative to top: the files git
    tracks, or, where git cannot tell (no checkout, a checkout of another user), every file but
    the build trees and the npm peers."""
    try:
        out = subprocess.run(["git", "-C", top, "ls-files", "-z"], check=True,
                             capture_output=True).stdout
        files = {f for f in out.decode().split("\0") if f}
    except (OSError, subprocess.CalledProcessError):
        files = set()
    if not files:
        for root, dirs, names in os.walk(top):
            rel = os.path.relpath(root, top)
            if rel == ".":
                dirs[:] = [d for d in dirs if d not in (".git", "build", "node_modules")]
            for n in names:
                files.add(n if rel == "." else f"{rel}/{n}")
    folders = set()
    for f in files:
        parts = f.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folders.add("/".join(parts[:i]))
    return files, folders


def is_path(text):
    if not text or any(c.isspace() for c in text) or text.startswith(("-", "/", "~")):
        return False
    if "::" in text or "://" in text or not PATH_LIKE.match(text):
        return False
    if "/" in text:
        return True
    return text.endswith(".*") or text.rsplit(".", 1)[-1] in EXTENSIONS and "." in text


def as_pattern(path):
    """The path as an fnmatch pattern over one path component per "*" or "<...>"."""
    return re.sub(r"<[^>/]*>", "*", path.rstrip("/"))


def matches(pattern, entries):
    if not any(c in pattern for c in "*?["):
        return pattern in entries
    depth = pattern.count("/")
    return any(e.count("/") == depth and fnmatch.fnmatchcase(e, pattern) for e in entries)


def named_paths(readme_text):
    """(line number, section number, path) of every path the README names in its prose (not in
    its blocks of commands, indented or fenced)."""
    section = 0
    fenced = indented = False
    previous = ""
    for number, line in enumerate(readme_text.splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        if line.startswith("## "):
            section += 1
        indented = line.startswith("    ") and (indented or not previous.strip())
        previous = line
        if fenced or indented:
            continue
        for text in re.findall(r"`([^`\n]+)`", line):
            if is_path(text):
                yield number, section, text


def main():
    top = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    readme = sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "README.md")
    files, folders = tree_entries(top)
    entries = files | folders
    with open(readme, encoding="utf-8") as f:
        text = f.read()

    missing = []
    anchors, anchors_section = [], None
    count = 0
    for number, section, path in named_paths(text):
        if section != anchors_section:
            anchors, anchors_section = [], section
        if path.startswith("build/"):
            continue
        count += 1
        contents = path.endswith("/...")
        pattern = as_pattern(path[:-4] if contents else path)
        folder_only = path.endswith("/") or contents
        pool = folders if folder_only else entries
        if "/" not in pattern and pattern.startswith("*"):
            # A file-name convention ("*_test.cpp"): some file anywhere must follow it.
            found = any(fnmatch.fnmatchcase(os.path.basename(e), pattern) for e in files)
            if not found:
                missing.append((number, path))
            continue
        found = None
        for base in [""] + anchors:
            candidate = f"{base}/{pattern}" if base else pattern
            if matches(candidate, pool):
                found = candidate
                break
        if found is None:
            missing.append((number, path))
            continue
        # Its folder, and the parents of that, are where the next bare names may be: the
        # nearest first.
        folder = found if found in folders or folder_only else os.path.dirname(found)
        if "*" in folder:
            folder = os.path.dirname(folder.split("*", 1)[0] + "x")
        chain = []
        while folder:
            chain.append(folder)
            folder = os.path.dirname(folder)
        anchors = chain + [a for a in anchors if a not in chain]

    for number, path in missing:
        print(f"{readme}:{number}: `{path}` is not in the tree")
    if missing:
        return 1
    print(f"{count} paths of {os.path.basename(readme)} are in the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
