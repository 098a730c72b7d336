#!/usr/bin/env python3
"""Holds six figures of the sources that may only go down:

- functions of 180 lines or more (Universal Ctags' start and end lines): the ones listed in
  LONG_FUNCTIONS may stay, each held at its listed length (a change in either direction is
  reported, so the length follows it down), no other may join them, and an entry that is gone or
  shorter than 180 lines is reported, so the list only shrinks;
- files of 1,000 lines or more: the ones listed in LONG_FILES may stay, held at their length the
  same way, no other may join them, and the list only shrinks;
- `std::function<` in the operator's headers (src/operator/**/*.h, test kits aside): at most
  OPERATOR_FUNCTION_CAP, and a count below the cap is reported so the cap follows it down;
- `std::function<` in the chat's headers (src/chat/**/*.h, test kits aside): at most
  CHAT_FUNCTION_CAP, held the same way;
- lines naming `AppState&` in the operator's folder (every file under src/operator, its tests and
  test kits too, as `grep -rn 'AppState&' src/operator` counts them): at most OPERATOR_STATE_CAP,
  held the same way, so the operator's functions keep taking what they use, not the whole state;
- includes that go against the folder order the root CMakeLists.txt states with its
  add_subdirectory(src/...) lines (a folder may include only itself and the folders listed before
  it): only those in ORDER_BREAKS_LEFT, each of which must still be made.

Production sources (what the figures other than the state one read) are the .cpp and .h files
under src/ that are not tests (*_test.cpp) nor test kits (testing/ folders).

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

LONG_LINES = 180

# name -> (file, lines): the functions still of 180 lines or more, each held at its length.
LONG_FUNCTIONS = {
    "finish_reply": ("src/chat/turn/reply_finishing.cpp", 194),
    "process_call": ("src/operator/kernel/agent_kernel_calls.cpp", 199),
    "run_research_phase": ("src/operator/pipeline_steps/research_phase.cpp", 199),
    "render_video_project": ("src/media/music/render/video_project_render.cpp", 193),
    "run_artifact_exit_gate": ("src/operator/builder/web_repair.cpp", 197),
    "build_launch_command": ("src/lanes/launch_command.cpp", 195),
    "run_loop": ("src/operator/execute/execute_phase.cpp", 191),
    "resolve_comfyui_image_settings": ("src/media/image/image_plan.cpp", 193),
    "no_call_reply": ("src/operator/execute/execute_phase_completion.cpp", 186),
}

LONG_FILE_LINES = 1000

# file -> lines: the production files still of 1,000 lines or more, each held at its length.
LONG_FILES = {
    "src/core/env_table.cpp": 2727,
    "src/operator/builder/placement.cpp": 1418,
    "src/operator/builder/web_repair.cpp": 1266,
    "src/operator/execute/execute_phase.cpp": 1299,
    "src/api/agents/routes.cpp": 1186,
}

OPERATOR_FUNCTION_CAP = 56

CHAT_FUNCTION_CAP = 178

OPERATOR_STATE_CAP = 224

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


def function_member_count(root, files, folder):
    count = 0
    for path in files:
        if path.startswith(folder + "/") and path.endswith(".h"):
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                count += COMMENT.sub("", f.read()).count("std::function<")
    return count


def check_function_members(root, files, folder, cap, cap_name):
    count = function_member_count(root, files, folder)
    if count > cap:
        return [f"{folder} headers hold {count} std::function members, more than the cap of {cap}: "
                "call the code directly, or make the seam an interface"]
    if count < cap:
        return [f"{folder} headers hold {count} std::function members: lower "
                f"{cap_name} from {cap} to {count}"]
    return []


def state_reference_lines(root, folder):
    count = 0
    for dirpath, dirs, names in os.walk(os.path.join(root, folder)):
        for name in names:
            with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                count += sum(1 for line in f if "AppState&" in line)
    return count


def check_state_references(root, folder, cap):
    count = state_reference_lines(root, folder)
    if count > cap:
        return [f"{folder} holds {count} lines naming AppState&, more than the cap of {cap}: give the "
                "function the members it uses (or the services table's reach of the node)"]
    if count < cap:
        return [f"{folder} holds {count} lines naming AppState&: lower OPERATOR_STATE_CAP "
                f"from {cap} to {count}"]
    return []


def file_lines(root, path):
    with open(os.path.join(root, path), "rb") as f:
        return f.read().count(b"\n")


def check_long_files(root, files, allowed):
    faults = []
    seen = set()
    for path in files:
        lines = file_lines(root, path)
        if lines < LONG_FILE_LINES:
            continue
        listed = allowed.get(path)
        if listed is None:
            faults.append(f"{path} is {lines} lines long (at most {LONG_FILE_LINES - 1} for a new file: split "
                          "it by what its parts are about)")
            continue
        seen.add(path)
        if lines > listed:
            faults.append(f"{path} grew to {lines} lines (held at {listed}: it may only shrink)")
        elif lines < listed:
            faults.append(f"{path} is {lines} lines long now: lower its length in LONG_FILES from {listed} "
                          f"to {lines}")
    for path in sorted(set(allowed) - seen):
        faults.append(f"{path} is no longer {LONG_FILE_LINES} lines long: take it off LONG_FILES")
    return faults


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


def check(root, long_allowed=None, cap=None, left=None, long_files=None, chat_cap=None, state_cap=None):
    files = list(production_files(root))
    faults = check_long_functions(root, files, LONG_FUNCTIONS if long_allowed is None else long_allowed)
    faults += check_long_files(root, files, LONG_FILES if long_files is None else long_files)
    faults += check_function_members(root, files, "src/operator",
                                     OPERATOR_FUNCTION_CAP if cap is None else cap, "OPERATOR_FUNCTION_CAP")
    faults += check_function_members(root, files, "src/chat", CHAT_FUNCTION_CAP if chat_cap is None else chat_cap,
                                     "CHAT_FUNCTION_CAP")
    faults += check_state_references(root, "src/operator",
                                     OPERATOR_STATE_CAP if state_cap is None else state_cap)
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

        def figures(allowed, cap, left, long_files=None, chat_cap=1, state_cap=2):
            return check(scratch, allowed, cap, left, {} if long_files is None else long_files, chat_cap,
                         state_cap)

        write("CMakeLists.txt", "# the order\nadd_subdirectory(src/core)\nadd_subdirectory(src/chat)\n"
              "add_subdirectory(src/operator)\n")
        write("src/core/a.cpp", '#include "core/b.h"\n' + function("long_one", 210))
        write("src/core/b.h", "// std::function<void()> in a comment is no member\n")
        write("src/operator/o.h", '#include "core/b.h"\nstruct P { std::function<void()> f; };\n')
        write("src/operator/testing/fake.h", "struct F { std::function<void()> g; };\n")
        write("src/chat/c.h", "struct C { std::function<void()> h; };  // std::function<int()> commented\n")
        write("src/chat/testing/kit.h", "struct K { std::function<void()> k; };\n")
        # The state figure counts the operator's tests and kits as well, and nothing outside it.
        write("src/operator/q.cpp", "void run(server::AppState& state);\n")
        write("src/operator/testing/kit.h", "void fake(server::AppState&);\n")
        write("src/chat/s.cpp", "void chat(server::AppState& state);\n")
        write("src/core/x_test.cpp", '#include "operator/o.h"\n' + function("long_test", 300) + "//\n" * 1200)
        write("src/core/just_under.cpp", function("just_under", LONG_LINES - 1))
        allowed = {"long_one": ("src/core/a.cpp", 210)}
        clean = figures(allowed, 1, set())
        assert clean == [], clean

        def expect(what, faults, *pieces):
            assert any(all(p in f for p in pieces) for f in faults), (what, faults)

        # A new long function (one at the edge too), a listed one grown, and a stale entry.
        write("src/core/c.cpp", function("new_long", 200))
        expect("new long function", figures(allowed, 1, set()), "new_long", "200 lines")
        write("src/core/c.cpp", function("at_the_edge", LONG_LINES))
        expect("function at the edge", figures(allowed, 1, set()), "at_the_edge", f"{LONG_LINES} lines")
        os.remove(os.path.join(scratch, "src/core/c.cpp"))
        expect("grown", figures({"long_one": ("src/core/a.cpp", 205)}, 1, set()), "grew to 210")
        expect("shrunk", figures({"long_one": ("src/core/a.cpp", 220)}, 1, set()), "from 220 to 210")
        expect("stale", figures({**allowed, "gone": ("src/core/d.cpp", 250)}, 1, set()), "gone is no longer")
        # A new long file, a listed one grown, shrunk or gone under the edge; a test file is no
        # production file, whatever its length.
        write("src/core/big.cpp", "//\n" * LONG_FILE_LINES)
        expect("new long file", figures(allowed, 1, set()), "src/core/big.cpp is 1000 lines long")
        held = {"src/core/big.cpp": LONG_FILE_LINES}
        assert figures(allowed, 1, set(), held) == []
        write("src/core/big.cpp", "//\n" * (LONG_FILE_LINES + 5))
        expect("file grown", figures(allowed, 1, set(), held), "src/core/big.cpp grew to 1005")
        expect("file shrunk", figures(allowed, 1, set(), {"src/core/big.cpp": 1010}), "from 1010 to 1005")
        write("src/core/big.cpp", "//\n" * (LONG_FILE_LINES - 1))
        expect("file under the edge", figures(allowed, 1, set(), held), "big.cpp is no longer 1000 lines long")
        os.remove(os.path.join(scratch, "src/core/big.cpp"))
        expect("file gone", figures(allowed, 1, set(), held), "take it off LONG_FILES")
        # One std::function more than a cap, and a cap above the count, for the operator and the chat.
        write("src/operator/p.h", "struct Q { std::function<int()> h; };\n")
        expect("over the cap", figures(allowed, 1, set()), "2 std::function", "cap of 1")
        expect("cap to lower", figures(allowed, 3, set()), "from 3 to 2")
        os.remove(os.path.join(scratch, "src/operator/p.h"))
        write("src/chat/d.h", "struct D { std::function<int()> d; };\n")
        expect("over the chat cap", figures(allowed, 1, set()), "src/chat headers hold 2", "cap of 1")
        expect("chat cap to lower", figures(allowed, 1, set(), None, 4), "CHAT_FUNCTION_CAP from 4 to 2")
        os.remove(os.path.join(scratch, "src/chat/d.h"))
        # One line naming the state more than its cap, and a cap above the count.
        write("src/operator/q_test.cpp", "TEST(Q, R) { server::AppState& state = *state_; }\n")
        expect("over the state cap", figures(allowed, 1, set()), "3 lines naming AppState&", "cap of 2")
        expect("state cap to lower", figures(allowed, 1, set(), None, 1, 5), "OPERATOR_STATE_CAP from 5 to 3")
        os.remove(os.path.join(scratch, "src/operator/q_test.cpp"))
        # An include against the order, and a listed one no longer made.
        write("src/core/e.cpp", '#include "operator/o.h"\n')
        expect("against the order", figures(allowed, 1, set()), "src/core/e.cpp includes operator/o.h")
        left = {("src/core/e.cpp", "operator/o.h")}
        assert figures(allowed, 1, left) == []
        os.remove(os.path.join(scratch, "src/core/e.cpp"))
        expect("stale order break", figures(allowed, 1, left), "no longer includes")
        assert figures(allowed, 1, set()) == []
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
