#!/usr/bin/env python3
"""Checks that no file of tools/ calls back into a file that calls it, and
that no header of tools/ includes itself round a loop.

Calls: each source is compiled with GCC's -fcallgraph-info (at -O0, so that
no call is inlined away), which lists every call a function of that source
makes by name. A call to a name the source does not define goes to the
source whose object defines it as a global symbol (nm). Calls through a
function pointer are not calls by name, and are not edges: the feeders of
`run` are reached that way, by design (tools/cli_worker.h).

Includes: every #include "..." of a tools/ file that names another.

Prints the files in layers (each layer calls and includes only layers
below it), every cycle found, and the largest files; exits 1 when a cycle
is found, 77 when the compiler cannot list calls (skipped)."""

import argparse
import os
import re
import subprocess
import sys
import tempfile

NODE = re.compile(r'node: \{ title: "([^"]+)" label: "[^"]*"( shape : ellipse)? \}')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def strongly_connected(nodes, edges):
    """Tarjan's components of the graph, each a sorted list."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return found


def layers(nodes, edges):
    """Each node's floor: 1 + the highest floor it reaches (an acyclic graph)."""
    floor = {}

    def height(v, seen=()):
        if v in floor:
            return floor[v]
        if v in seen:
            return 0
        floor[v] = 1 + max((height(w, seen + (v,)) for w in edges.get(v, ()) if w != v), default=0)
        return floor[v]

    for v in nodes:
        height(v)
    return floor


def call_graph(cc, tools, sources, includes):
    defined_in = {}   # global function -> source
    calls = {}        # source -> {callee source: [caller -> callee names]}
    with tempfile.TemporaryDirectory() as tmp:
        local = {}
        raw = {}
        for src in sources:
            obj = os.path.join(tmp, os.path.splitext(src)[0] + ".o")
            cmd = [cc, "-std=c99", "-O0", "-fcallgraph-info", "-c", os.path.join(tools, src),
                   "-o", obj] + ["-I" + d for d in includes]
            proc = subprocess.run(cmd, capture_output=True, text=True)
            if proc.returncode != 0:
                if "callgraph-info" in proc.stderr:
                    print("skipped: %s cannot list calls (-fcallgraph-info needs GCC 10)" % cc)
                    sys.exit(77)
                sys.stderr.write(proc.stderr)
                sys.exit(2)
            text = open(os.path.splitext(obj)[0] + ".ci").read()
            local[src] = {m.group(1) for m in NODE.finditer(text) if not m.group(2)}
            raw[src] = EDGE.findall(text)
            symbols = subprocess.run(["nm", "--defined-only", "-g", obj], capture_output=True,
                                     text=True, check=True).stdout
            for line in symbols.splitlines():
                parts = line.split()
                if len(parts) == 3 and parts[1] in ("T", "W"):
                    defined_in[parts[2]] = src
        for src in sources:
            for caller, callee in raw[src]:
                if callee in local[src]:
                    continue  # a function of the same source
                target = defined_in.get(callee)
                if target is None or target == src:
                    continue  # the library, the C library, the system
                calls.setdefault(src, {}).setdefault(target, set()).add(caller + " -> " + callee)
    return calls


def include_graph(tools, files):
    edges = {}
    for name in files:
        text = open(os.path.join(tools, name), errors="replace").read()
        for included in INCLUDE.findall(text):
            if included in files and included != name:
                edges.setdefault(name, set()).add(included)
    return edges


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tools", help="the tools/ folder")
    parser.add_argument("--cc", default=os.environ.get("CC", "gcc"))
    parser.add_argument("-I", dest="includes", action="append", default=[])
    parser.add_argument("--max-lines", type=int, default=400,
                        help="fail when a file of tools/ has this many lines or more")
    args = parser.parse_args()
    tools = os.path.abspath(args.tools)
    names = sorted(os.listdir(tools))
    sources = [n for n in names if n.endswith(".c")]
    headers = [n for n in names if n.endswith(".h")]
    includes = [tools] + args.includes

    failed = False
    calls = call_graph(args.cc, tools, sources, includes)
    edges = {src: set(targets) for src, targets in calls.items()}
    print("CALLS between the sources of tools/ (file -> the files it calls by name)")
    cycles = [c for c in strongly_connected(sources, edges) if len(c) > 1]
    for cycle in cycles:
        failed = True
        print("CYCLE of calls: " + ", ".join(cycle))
        for src in cycle:
            for target in sorted(calls.get(src, {})):
                if target in cycle:
                    print("  %s -> %s: %s" % (src, target, "; ".join(sorted(calls[src][target]))))
    if not cycles:
        floors = layers(sources, edges)
        for f in sorted(set(floors.values()), reverse=True):
            row = [s for s in sources if floors[s] == f]
            print("  floor %2d: %s" % (f, " ".join(row)))
        print("no cycle of calls among %d sources" % len(sources))

    print("INCLUDES among the files of tools/")
    inc = include_graph(tools, sources + headers)
    cycles = [c for c in strongly_connected(sources + headers, inc) if len(c) > 1]
    for cycle in cycles:
        failed = True
        print("CYCLE of includes: " + ", ".join(cycle))
    if not cycles:
        floors = layers(headers, {h: inc.get(h, set()) for h in headers})
        for f in sorted(set(floors.values()), reverse=True):
            print("  floor %2d: %s" % (f, " ".join(h for h in headers if floors[h] == f)))
        print("no cycle of includes among %d files" % len(sources + headers))

    sizes = sorted(((sum(1 for _ in open(os.path.join(tools, n), errors="replace")), n)
                    for n in names if n.endswith((".c", ".h", ".py"))), reverse=True)
    print("LARGEST files: " + ", ".join("%s %d" % (n, l) for l, n in sizes[:5]))
    for lines, name in sizes:
        if lines >= args.max_lines:
            failed = True
            print("TOO LARGE: %s has %d lines (at most %d)" % (name, lines, args.max_lines - 1))
    print("1 failed" if failed else "1 passed, 0 failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
