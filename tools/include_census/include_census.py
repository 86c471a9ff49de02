#!/usr/bin/env python3
"""Include census: draws which module of src/ includes which, and fails on a seam that runs the
wrong way. A module is a folder of src/ (src/platform/<name> counts as "platform/<name>").

Rules:
  - nothing outside src/app (and src/main.cpp) includes an app/ header;
  - the module graph has no cycle;
  - core includes nothing but text (pure functions with no dependency of their own);
  - the forbidden edges listed below do not exist.

Usage: include_census.py [SRC_DIR]   (prints the graph with --show)
"""
import os
import re
import sys

# Module -> modules it must not include, whatever else changes.
FORBIDDEN = {
    "names": {"search", "query"},
    "walk": {"names", "extract", "db"},
    "extract": {"db"},
    "core": None,  # core includes nothing but the pure text functions (checked below)
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([a-z_]+/)?[A-Za-z0-9_.]+"')


def module_of(rel):
    parts = rel.split(os.sep)
    if len(parts) == 1:
        return None  # src/main.cpp: the program itself, above everything
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def included_module(match):
    top, sub = match.group(1), match.group(2)
    if top == "platform" and sub:
        return "platform/" + sub.rstrip("/")
    return top


def census(src):
    edges = {}
    sites = {}
    for root, _, files in os.walk(src):
        for name in files:
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, src)
            mod = module_of(rel)
            if mod is None:
                continue
            edges.setdefault(mod, set())
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    dep = included_module(m)
                    if dep == mod or not os.path.isdir(os.path.join(src, dep)):
                        continue
                    edges[mod].add(dep)
                    sites.setdefault((mod, dep), rel)
    return edges, sites


def find_cycle(edges):
    state = {}
    stack = []

    def visit(n):
        state[n] = 1
        stack.append(n)
        for d in sorted(edges.get(n, ())):
            if state.get(d) == 1:
                return stack[stack.index(d):] + [d]
            if d not in state:
                c = visit(d)
                if c:
                    return c
        stack.pop()
        state[n] = 2
        return None

    for n in sorted(edges):
        if n not in state:
            c = visit(n)
            if c:
                return c
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    src = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "..", "src")
    edges, sites = census(os.path.normpath(src))
    if "--show" in sys.argv:
        for mod in sorted(edges):
            print(f"{mod:28} -> {' '.join(sorted(edges[mod])) or '-'}")
    faults = []
    for (mod, dep), where in sorted(sites.items()):
        if dep == "app" and mod != "app":
            faults.append(f"{where}: {mod} includes an app/ header")
        banned = FORBIDDEN.get(mod, set())
        if mod in FORBIDDEN and banned is None and dep != "text":
            faults.append(f"{where}: core includes {dep}")
        elif banned and dep in banned:
            faults.append(f"{where}: {mod} includes {dep}")
    cycle = find_cycle(edges)
    if cycle:
        faults.append("cycle between libraries: " + " -> ".join(cycle))
    for f in faults:
        print(f, file=sys.stderr)
    if faults:
        return 1
    print(f"include census: {len(edges)} modules, no upward include, no cycle")
    return 0


if __name__ == "__main__":
    sys.exit(main())
