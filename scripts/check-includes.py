#!/usr/bin/env python3
"""Checks that the engine's folders stay layered: a file in src/F/ may include headers of F itself
and of folders below F, never of a folder above it or beside it. tests/native/ sits on top and may
include anything. Reads every `#include "..."` line; exits 1 and lists the offending lines.

    scripts/check-includes.py          check the repository this script belongs to
    scripts/check-includes.py --order  print the layers, lowest first
"""

import pathlib
import re
import sys

# Lowest first. Folders on one line are side by side: neither may include the other.
LAYERS = [
    ["py"],  # the C-API layer
    ["runtime"],  # per-thread hook state, per-thread tables, small helpers
    ["config"],  # settings and environment switches
    ["diagnostics"],  # warnings, panic reports, the stack guard
    ["host"],  # calls into the quib package
    ["values"],  # the value encoder and the MessagePack writer
    ["frames"],  # frame records, ids, call sites, names, paths
    ["selection"],  # filters, plug-ins, code metadata
    ["storage"],  # frame stores, the container, the writer, persistence
    ["naming"],  # trace names from records
    ["recording"],  # the core both tracers share
    ["profiler", "monitoring"],  # the tracers, thin adapters over the core
    ["module"],  # the _quib module: registration and module functions
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}


def violations(root):
    found = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        folder = path.relative_to(root / "src").parts[0]
        where = path.relative_to(root)
        if folder not in RANK:
            found.append(f"{where}: the folder src/{folder}/ has no place in the layer order (scripts/check-includes.py)")
            continue
        for number, target in includes(path):
            if "/" not in target:
                found.append(f'{where}:{number}: #include "{target}" must name its folder')
                continue
            above = target.split("/", 1)[0]
            if above == folder:
                continue
            if above not in RANK:
                found.append(f'{where}:{number}: #include "{target}": {above}/ has no place in the layer order')
            elif RANK[above] >= RANK[folder]:
                relation = "beside" if RANK[above] == RANK[folder] else "above"
                found.append(f'{where}:{number}: #include "{target}": {above}/ is {relation} {folder}/')
    native = root / "tests" / "native"
    for path in sorted(native.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h"):
            continue
        for number, target in includes(path):
            if "/" not in target:
                if not (native / target).exists():
                    found.append(f'{path.relative_to(root)}:{number}: #include "{target}" names no file of tests/native/')
                continue
            if target.split("/", 1)[0] not in RANK:
                found.append(f'{path.relative_to(root)}:{number}: #include "{target}" names no engine folder')
    return found


def includes(path):
    with open(path, encoding="utf-8") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def main(argv):
    if argv[1:] == ["--order"]:
        for folders in LAYERS:
            print(" ".join(folders))
        return 0
    root = pathlib.Path(__file__).resolve().parent.parent
    found = violations(root)
    for line in found:
        print(line)
    if found:
        order = " -> ".join(" | ".join(folders) for folders in LAYERS)
        print(f"{len(found)} include(s) against the layer order ({order})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
