#!/usr/bin/env python3
"""Checks that every #include between project folders is allowed by the CMake links.

A file may include a header of its own target or of a target that its target links, directly or
through other targets. Targets, their sources and their links come from the CMake file API reply
of a configured build folder (the top-level CMakeLists asks for it). A header belongs to the
library whose sources sit in its folder, else in the nearest folder above that has one.

    scripts/check_layering.py <build folder>

Prints one line per include that the links do not allow and exits 1 when there is any.
"""
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CODE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")


def load_codemodel(build):
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    if not os.path.isdir(reply) and os.path.isfile(os.path.join(build, "CMakeCache.txt")):
        # The query is written at configure time, so a folder configured once has no reply yet:
        # configuring it again answers the query. Only a configured build folder is configured
        # again: "cmake <source folder>" would configure the sources in place.
        subprocess.run(["cmake", build], check=True, stdout=subprocess.DEVNULL)
    if not os.path.isdir(reply):
        sys.exit(f"no CMake file API reply in {reply}: configure the build folder first")
    index = sorted(f for f in os.listdir(reply) if f.startswith("index-"))[-1]
    with open(os.path.join(reply, index)) as f:
        index_json = json.load(f)
    codemodel_file = next(
        o["jsonFile"] for o in index_json["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, codemodel_file)) as f:
        codemodel = json.load(f)
    source_root = codemodel["paths"]["source"]
    targets = {}
    for ref in codemodel["configurations"][0]["targets"]:
        with open(os.path.join(reply, ref["jsonFile"])) as f:
            t = json.load(f)
        targets[t["id"]] = t
    return source_root, targets


def link_dependencies(target):
    """The targets this one links: its dependencies less those of add_dependencies (build order only)."""
    graph = target.get("backtraceGraph", {})
    commands, nodes = graph.get("commands", []), graph.get("nodes", [])
    for dep in target.get("dependencies", []):
        node = nodes[dep["backtrace"]] if "backtrace" in dep and dep["backtrace"] < len(nodes) else {}
        command = commands[node["command"]] if "command" in node else ""
        if command != "add_dependencies":
            yield dep["id"]


def transitive_links(targets):
    direct = {tid: list(link_dependencies(t)) for tid, t in targets.items()}
    closure = {}

    def visit(tid):
        if tid in closure:
            return closure[tid]
        closure[tid] = set()  # a cycle ends here; CMake refuses real ones anyway
        seen = set()
        for dep in direct.get(tid, []):
            seen.add(dep)
            seen |= visit(dep)
        closure[tid] = seen
        return seen

    for tid in targets:
        visit(tid)
    return closure


def project_sources(target, source_root):
    for s in target.get("sources", []):
        path = s["path"]
        if s.get("isGenerated") or os.path.isabs(path) or path.startswith(".."):
            continue  # generated files (embedded data, precompiled headers) live in the build folder
        if path.endswith(CODE_SUFFIXES):
            yield path


def folder_owners(targets, source_root):
    """Folder (relative to the source root) -> the library whose compiled sources live there."""
    owners = {}
    for tid, t in targets.items():
        if t["type"] not in ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY"):
            continue
        for path in project_sources(t, source_root):
            owners.setdefault(os.path.dirname(path), tid)
    return owners


def owner_of(path, owners):
    folder = os.path.dirname(path)
    while True:
        if folder in owners:
            return owners[folder]
        if not folder:
            return None
        folder = os.path.dirname(folder)


def resolve(include, includer, source_root):
    for base in (os.path.dirname(includer), "src"):
        candidate = os.path.normpath(os.path.join(base, include))
        if os.path.isfile(os.path.join(source_root, candidate)):
            return candidate
    return None


def includes_of(path, source_root):
    with open(os.path.join(source_root, path), encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    source_root, targets = load_codemodel(sys.argv[1])
    links = transitive_links(targets)
    owners = folder_owners(targets, source_root)
    names = {tid: t["name"] for tid, t in targets.items()}

    # Every file is checked against the targets that compile it; a header against its folder's.
    checks = {}
    for tid, t in targets.items():
        for path in project_sources(t, source_root):
            checks.setdefault(path, set()).add(tid)
    for folder, _, files in os.walk(os.path.join(source_root, "src")):
        for name in files:
            if name.endswith((".h", ".hpp")):
                path = os.path.relpath(os.path.join(folder, name), source_root)
                owner = owner_of(path, owners)
                if owner:
                    checks.setdefault(path, set()).add(owner)

    faults = []
    for path in sorted(checks):
        for include in includes_of(path, source_root):
            header = resolve(include, path, source_root)
            if not header or not header.startswith("src/"):
                continue
            wanted = owner_of(header, owners)
            if wanted is None:
                continue
            for tid in sorted(checks[path]):
                if wanted != tid and wanted not in links[tid]:
                    faults.append(f"{path} ({names[tid]}) includes {header} ({names[wanted]}), "
                                  f"which {names[tid]} does not link")
    for fault in faults:
        print(fault)
    print(f"layering: {len(checks)} files checked, {len(faults)} includes the links do not allow")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
