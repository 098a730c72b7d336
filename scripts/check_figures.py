#!/usr/bin/env python3
"""Holds three figures of the production sources that may only go down:

- functions of 200 lines or more (Universal Ctags' start and end lines): the ones listed in
  LONG_FUNCTIONS may stay, each held at its listed length (a change in either direction is
  reported, so the length follows it down), no other may join them, and an entry that is gone or
  shorter than 200 lines is reported, so the list only shrinks;
- `std::function<` in the operator's headers (src/operator/**/*.h, test kits aside): at most
  OPERATOR_FUNCTION_CAP, and a count below the cap is reported so the cap follows it down;
- includes that go against the folder order the root CMakeLists.txt states with its
  add_subdirectory(src/...) lines (a folder may include only itself and the folders listed before
  it): only those in ORDER_BREAKS_LEFT, each of which must still be made.

Production sources are the .cpp and .h files under src/ that are not tests (*_test.cpp) nor test
kits (testing/ folders).

    scripts/check_figures.py <source root>     check, print each fault, exit 1 on any
    scripts/check_figures.py --self-test       plant a violation of each figure in a scratch tree
                                               and check that each is reported (and a clean one passes)
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

LONG_LINES = 200

# name -> (file, lines): the functions still of 200 lines or more, each held at its length.
LONG_FUNCTIONS = {
}

OPERATOR_FUNCTION_CAP = 73

# (including file, included header): includes against the stated order that are still made.
ORDER_BREAKS_LEFT: set[tuple[str, str]] = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SUBDIRECTORY = re.compile(r'^\s*add_subdirectory\(src/([A-Za-z0-9_]+)\)', re.M)
COMMENT = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)


def production_files(root):
    for folder, dirs, files in os.walk(os.path.join(root, "src")):
        dirs[:] = sorted(d for d in dirs if d != "testing")
        for name in sorted(files):
            if name.endswith((".cpp", ".h")) and not name.endswith("_test.cpp"):
                yield os.path.relpath(os.path.join(folder, name), root)


def long_functions(root, files):
    """(name, file, lines) of every function of LONG_LINES lines or more."""
    sources = [f for f in files]
    run = subprocess.run(
        ["ctags", "-L", "-", "--languages=C++", "--kinds-C++=f", "--fields=+ne", "-x",
         "--_xformat=%N\t%n\t%e\t%F"],
        input="\n".join(sources), capture_output=True, text=True, cwd=root, check=True)
    found = []
    for line in run.stdout.splitlines():
        parts = line.split("\t")
        if len(parts) != 4 or not parts[2].isdigit():
            continue
        lines = int(parts[2]) - int(parts[1]) + 1
        if lines >= LONG_LINES:
            found.append((parts[0], parts[3], lines))
    return found


def check_long_functions(root, files, allowed):
    faults = []
    seen = set()
    for name, path, lines in long_functions(root, files):
        listed = allowed.get(name)
        if listed is None or listed[0] != path:
            faults.append(f"{path}: {name} is {lines} lines long (at most {LONG_LINES - 1} for a new "
                          "function: split it)")
            continue
        seen.add(name)
        if lines > listed[1]:
            faults.append(f"{path}: {name} grew to {lines} lines (held at {listed[1]}: it may only "
                          "shrink)")
        elif lines < listed[1]:
            faults.append(f"{path}: {name} is {lines} lines long now: lower its length in "
                          f"LONG_FUNCTIONS from {listed[1]} to {lines}")
    for name, (path, _) in sorted(allowed.items()):
        if name not in seen:
            faults.append(f"{path}: {name} is no longer {LONG_LINES} lines long: take it off "
                          "LONG_FUNCTIONS")
    return faults


def operator_function_count(root, files):
    count = 0
    for path in files:
        if path.startswith("src/operator/") and path.endswith(".h"):
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                count += COMMENT.sub("", f.read()).count("std::function<")
    return count


def check_operator_functions(root, files, cap):
    count = operator_function_count(root, files)
    if count > cap:
        return [f"src/operator headers hold {count} std::function members, more than the cap of {cap}: "
                "call the code directly, or make the seam an interface"]
    if count < cap:
        return [f"src/operator headers hold {count} std::function members: lower "
                f"OPERATOR_FUNCTION_CAP from {cap} to {count}"]
    return []


def stated_order(root):
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        folders = SUBDIRECTORY.findall(re.sub(r"#[^\n]*", "", f.read()))
    return {folder: i for i, folder in enumerate(dict.fromkeys(folders))}


def check_order(root, files, left):
    order = stated_order(root)
    faults = []
    made = set()
    for path in files:
        top = path.split("/")[1]
        if top not in order:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            includes = INCLUDE.findall(f.read())
        for include in includes:
            target = include.split("/")[0]
            if target in order and order[target] > order[top]:
                if (path, include) in left:
                    made.add((path, include))
                else:
                    faults.append(f"{path} includes {include}: src/{target} comes after src/{top} in "
                                  "the order of the root CMakeLists.txt")
    for path, include in sorted(left - made):
        faults.append(f"{path} no longer includes {include}: take it off ORDER_BREAKS_LEFT")
    return faults


def check(root, long_allowed=None, cap=None, left=None):
    files = list(production_files(root))
    faults = check_long_functions(root, files, LONG_FUNCTIONS if long_allowed is None else long_allowed)
    faults += check_operator_functions(root, files, OPERATOR_FUNCTION_CAP if cap is None else cap)
    faults += check_order(root, files, ORDER_BREAKS_LEFT if left is None else left)
    return faults


def self_test():
    """Each planted violation is reported, and the clean tree passes."""
    scratch = tempfile.mkdtemp(prefix="figures-")
    try:
        def write(path, text):
            full = os.path.join(scratch, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)

        def function(name, lines):
            return f"int {name}() {{\n" + "  int x = 0;\n" * (lines - 2) + "}\n"

        write("CMakeLists.txt", "# the order\nadd_subdirectory(src/core)\nadd_subdirectory(src/operator)\n")
        write("src/core/a.cpp", '#include "core/b.h"\n' + function("long_one", 210))
        write("src/core/b.h", "// std::function<void()> in a comment is no member\n")
        write("src/operator/o.h", '#include "core/b.h"\nstruct P { std::function<void()> f; };\n')
        write("src/operator/testing/fake.h", "struct F { std::function<void()> g; };\n")
        write("src/core/x_test.cpp", '#include "operator/o.h"\n' + function("long_test", 300))
        allowed = {"long_one": ("src/core/a.cpp", 210)}
        clean = check(scratch, allowed, 1, set())
        assert clean == [], clean

        def expect(what, faults, *pieces):
            assert any(all(p in f for p in pieces) for f in faults), (what, faults)

        # A new long function, a listed one grown, and a stale entry.
        write("src/core/c.cpp", function("new_long", 200))
        expect("new long function", check(scratch, allowed, 1, set()), "new_long", "200 lines")
        os.remove(os.path.join(scratch, "src/core/c.cpp"))
        expect("grown", check(scratch, {"long_one": ("src/core/a.cpp", 205)}, 1, set()), "grew to 210")
        expect("shrunk", check(scratch, {"long_one": ("src/core/a.cpp", 220)}, 1, set()), "from 220 to 210")
        expect("stale", check(scratch, {**allowed, "gone": ("src/core/d.cpp", 250)}, 1, set()),
               "gone is no longer")
        # One std::function more than the cap, and a cap above the count.
        write("src/operator/p.h", "struct Q { std::function<int()> h; };\n")
        expect("over the cap", check(scratch, allowed, 1, set()), "2 std::function", "cap of 1")
        expect("cap to lower", check(scratch, allowed, 3, set()), "from 3 to 2")
        os.remove(os.path.join(scratch, "src/operator/p.h"))
        # An include against the order, and a listed one no longer made.
        write("src/core/e.cpp", '#include "operator/o.h"\n')
        expect("against the order", check(scratch, allowed, 1, set()), "src/core/e.cpp includes operator/o.h")
        left = {("src/core/e.cpp", "operator/o.h")}
        assert check(scratch, allowed, 1, left) == []
        os.remove(os.path.join(scratch, "src/core/e.cpp"))
        expect("stale order break", check(scratch, allowed, 1, left), "no longer includes")
        assert check(scratch, allowed, 1, set()) == []
    finally:
        shutil.rmtree(scratch)
    print("check_figures self-test: every planted violation reported")
    return 0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--self-test":
        return self_test()
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    print(f"figures: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
