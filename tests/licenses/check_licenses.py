#!/usr/bin/env python3
"""Checks the licence list the build made against the libraries the built program loads.

Fails when a library the program links directly (its DT_NEEDED list, the C and C++ runtime
aside) has no entry in the list, or when the list names a library the program does not load at
all (directly or through another library, as the dynamic loader resolves them) and does not
compile in either.
"""
import argparse
import json
import re
import subprocess
import sys

# The C and C++ runtime: part of the system, not third-party code of the program.
RUNTIME = {"c", "m", "dl", "rt", "pthread", "stdc++", "gcc_s", "atomic", "resolv", "asan", "ubsan"}


def stem(soname):
    m = re.match(r"lib(.+?)\.so(\.|$)", soname)
    return m.group(1) if m else soname


def loaded_libraries(program):
    out = subprocess.run(["ldd", program], check=True, capture_output=True, text=True).stdout
    return {stem(m) for m in re.findall(r"^\s*(\S+\.so[.\d]*)\s", out, re.M)}


def needed_libraries(program):
    out = subprocess.run(["readelf", "-d", "-W", program], check=True, capture_output=True, text=True).stdout
    names = []
    for soname in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
        if soname.startswith("ld-linux"):
            continue
        names.append(stem(soname))
    return [n for n in names if n not in RUNTIME]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--linked", required=True)
    ap.add_argument("--module", required=True)
    a = ap.parse_args()

    entries = json.load(open(a.table, encoding="utf-8"))["entries"]
    linked = {line.strip() for line in open(a.linked, encoding="utf-8") if line.strip()}
    module = open(a.module, encoding="utf-8").read()
    listed = [e for e in entries if any(p in linked for p in e["pkg"])]
    needed = needed_libraries(a.program)
    loaded = loaded_libraries(a.program)
    faults = []

    # What the page shows is exactly the listed entries.
    for e in entries:
        shown = f"{e['name']} — " in module
        if shown != (e in listed):
            faults.append(f"{e['name']}: {'shown' if shown else 'not shown'} in the module, but "
                          f"{'not ' if shown else ''}linked by the build")

    for lib in needed:
        owners = [e for e in entries if lib in e["libs"]]
        if not owners:
            faults.append(f"the program needs lib{lib}, which has no entry in {a.table}")
        elif not any(e in listed for e in owners):
            faults.append(f"the program needs lib{lib}, but the licence list leaves out {owners[0]['name']}")

    for e in listed:
        if e["libs"] and not any(lib in loaded for lib in e["libs"]):
            faults.append(f"the licence list names {e['name']}, which the program does not load")

    for f in faults:
        print(f"FAIL: {f}", file=sys.stderr)
    print(f"{len(needed)} libraries linked directly, {len(loaded)} loaded, {len(listed)} entries listed")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
