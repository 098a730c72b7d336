#!/usr/bin/env python3
"""Checks that every #include between project folders is allowed by the CMake links.

A file may include a header of its own target or of a target that its target links, directly or
through other targets. Targets, their sources and their links come from the CMake file API reply
of a configured build folder (the top-level CMakeLists asks for it). A header belongs to the
library whose sources sit in its folder, else in the nearest folder above that has one.

The operator is entered through its front door (src/operator/door/): a production file outside
src/operator (tests and test kits aside, which may reach the insides they test) includes no other
operator header. A door header links nothing of its own, so a file that includes it is held to the
links of what the door header includes.

    scripts/check_layering.py <build folder>
    scripts/check_layering.py --self-test       plant an include past the door in a scratch tree
                                                and check that it, and only it, is reported

Prints one line per include that the links do not allow, or that passes the operator's door, and
exits 1 when there is any.
"""
import json
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
CODE_SUFFIXES = (".cpp", ".cc", ".c", ".h", ".hpp")
OPERATOR = "src/operator/"
DOOR = "src/operator/door/"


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


def is_production(path):
    """A source of the node itself: not a test, not a test kit, not a benchmark."""
    parts = path.split("/")
    return (parts[0] == "src" and "testing" not in parts[:-1]
            and not os.path.basename(path).endswith("_test.cpp"))


def door_faults(source_root, paths):
    """Includes of an operator header past the door by production files outside the operator."""
    faults = []
    for path in sorted(paths):
        if path.startswith(OPERATOR) or not is_production(path):
            continue
        for include in includes_of(path, source_root):
            header = resolve(include, path, source_root)
            if header and header.startswith(OPERATOR) and not header.startswith(DOOR):
                faults.append(f"{path} includes {header} past the operator's door ({DOOR})")
    return faults


def through_doors(header, source_root, seen=None):
    """The headers a door header stands for: its includes, door headers opened in turn."""
    seen = set() if seen is None else seen
    if not header.startswith(DOOR):
        return [header]
    if header in seen:
        return []
    seen.add(header)
    out = []
    for include in includes_of(header, source_root):
        inner = resolve(include, header, source_root)
        if inner:
            out += through_doors(inner, source_root, seen)
    return out


def self_test():
    import tempfile
    with tempfile.TemporaryDirectory() as root:
        planted = {
            "src/operator/door/jobs.h": '#include "operator/jobs/job_pump.h"\n',
            "src/operator/jobs/job_pump.h": "",
            "src/operator/jobs/job_pump.cpp": '#include "operator/jobs/job_pump.h"\n',
            "src/chat/turn/handoff.cpp": '#include "operator/door/jobs.h"\n',
            "src/chat/turn/past_door.cpp": '#include "chat/turn/handoff.h"\n#include "operator/jobs/job_pump.h"\n',
            "src/chat/turn/handoff.h": "",
            "src/chat/turn/handoff_test.cpp": '#include "operator/jobs/job_pump.h"\n',
            "src/chat/testing/kit.h": '#include "operator/jobs/job_pump.h"\n',
        }
        for path, text in planted.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        faults = door_faults(root, planted)
        want = ["src/chat/turn/past_door.cpp includes src/operator/jobs/job_pump.h past the "
                "operator's door (src/operator/door/)"]
        if faults != want:
            print("check_layering self-test: expected", want, "got", faults)
            return 1
        if through_doors("src/operator/door/jobs.h", root) != ["src/operator/jobs/job_pump.h"]:
            print("check_layering self-test: the door header does not stand for what it includes")
            return 1
    print("check_layering self-test: the include past the door reported, the door's passes")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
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

    faults = door_faults(source_root, checks)
    for path in sorted(checks):
        if path.startswith(DOOR):
            continue  # held at each file that includes it
        for include in includes_of(path, source_root):
            header = resolve(include, path, source_root)
            if not header or not header.startswith("src/"):
                continue
            for inner in through_doors(header, source_root):
                wanted = owner_of(inner, owners)
                if wanted is None:
                    continue
                via = f" (through {header})" if inner != header else ""
                for tid in sorted(checks[path]):
                    if wanted != tid and wanted not in links[tid]:
                        faults.append(f"{path} ({names[tid]}) includes {inner} ({names[wanted]}){via}, "
                                      f"which {names[tid]} does not link")
    for fault in faults:
        print(fault)
    print(f"layering: {len(checks)} files checked, {len(faults)} includes the links do not allow")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
