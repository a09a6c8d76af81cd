#!/usr/bin/env python3
"""Holds the includes and links between the folders of src/ to src/LAYERS.

Reads every `#include "<folder>/…"` in src/<folder>/ and tests/<folder>/ and
prints each one that points to a folder of the same or a higher row, as
    src/x/y.cpp: includes "z/w.h" (x is row N, z is row M)
and every library a target of src/<folder>/CMakeLists.txt or
tests/<folder>/CMakeLists.txt links (DEPS, target_link_libraries) that is
made in a folder of the same or a higher row, as
    src/x/CMakeLists.txt: larkspire_x links larkspire_z (x is row N, z is row M)
A folder of src/ that the table does not place is an error too. Exits 1 when
anything is printed, 0 otherwise.
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.MULTILINE)
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".in"}


def read_table(path):
    """Maps each folder to its row; raises ValueError on a malformed table."""
    rows = {}
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        row, sep, folders = line.partition(":")
        if not sep or not row.strip().isdigit() or not folders.split():
            raise ValueError(f"{path}:{number}: expected 'row: folder …', got {line!r}")
        for folder in folders.split():
            if folder in rows:
                raise ValueError(f"{path}:{number}: {folder} is placed twice")
            rows[folder] = int(row)
    return rows


def sources(folder):
    for path in sorted(folder.rglob("*")):
        if path.is_file() and path.suffix in SOURCE_SUFFIXES:
            yield path


CALL = re.compile(r"\b(larkspire_library|larkspire_test|larkspire_fuzzer|larkspire_bench|add_library|"
                  r"add_executable|target_link_libraries)\s*\(")
LINK_KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE"}


def cmake_calls(text):
    """Yields (command, [arguments]) of the calls CALL names, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for match in CALL.finditer(text):
        depth, end = 1, match.end()
        while end < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[end], 0)
            end += 1
        yield match.group(1), text[match.end():end - 1].split()


def link_violations(root, rows):
    """Links from a folder's targets to targets made in a folder of its row or above."""
    made = {}    # target -> folder of src/ that makes it
    links = []   # (CMakeLists.txt, folder, target, [linked names])
    for top in ("src", "tests"):
        for listfile in sorted((root / top).glob("*/CMakeLists.txt")):
            folder = listfile.parent.name
            if folder not in rows:
                continue
            for command, args in cmake_calls(listfile.read_text(encoding="utf-8")):
                if not args:
                    continue
                if command == "target_link_libraries":
                    links.append((listfile, folder, args[0], args[1:]))
                    continue
                if top == "src" and command in ("larkspire_library", "add_library"):
                    made[args[0]] = folder
                if "DEPS" in args:
                    deps = args[args.index("DEPS") + 1:]
                    for keyword in ("SOURCES", "LABELS", "SEEDS", "SECONDS", "ARGS", "ENVIRONMENT",
                                    "TIMEOUT"):
                        if keyword in deps:
                            deps = deps[:deps.index(keyword)]
                    links.append((listfile, folder, args[0], deps))
    found = []
    for listfile, folder, target, names in links:
        for name in names:
            other = made.get(name)
            if name in LINK_KEYWORDS or other is None or other == folder:
                continue
            if rows[other] >= rows[folder]:
                found.append(f"{listfile.relative_to(root)}: {target} links {name} "
                             f"({folder} is row {rows[folder]}, {other} is row {rows[other]})")
    return found


def violations(root, rows):
    found = []
    src = root / "src"
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rows:
            found.append(f"src/{folder.name}/: not placed in src/LAYERS")
    for top in ("src", "tests"):
        base = root / top
        if not base.is_dir():
            continue
        for folder in sorted(p for p in base.iterdir() if p.is_dir() and p.name in rows):
            own = rows[folder.name]
            for path in sources(folder):
                text = path.read_text(encoding="utf-8", errors="replace")
                for match in INCLUDE.finditer(text):
                    target = match.group(1)
                    if target == folder.name or target not in rows:
                        continue
                    if rows[target] >= own:
                        include = match.group(0).split('"')[1]
                        found.append(
                            f'{path.relative_to(root)}: includes "{include}" '
                            f"({folder.name} is row {own}, {target} is row {rows[target]})")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parent.parent,
                        type=pathlib.Path, help="the source tree (default: this checkout)")
    args = parser.parse_args()
    try:
        rows = read_table(args.root / "src" / "LAYERS")
    except (OSError, ValueError) as error:
        print(error, file=sys.stderr)
        return 2
    found = violations(args.root, rows) + link_violations(args.root, rows)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) or link(s) against src/LAYERS", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
