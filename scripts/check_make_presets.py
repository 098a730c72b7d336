#!/usr/bin/env python3
"""Holds which CMake preset each make target builds, read from `make -n` (nothing is run):
`make run` and `make desktop` build and start the release program a person runs, `make test` and
`make build` the developer preset, CI (CI set) the CI preset for all of them, and PRESET names
another for any of them.

    scripts/check_make_presets.py <source root>
"""
import os
import re
import subprocess
import sys

# (make arguments, extra environment, the preset every configure and build line must name, the
# program the recipe must start or None)
CASES = [
    (["run"], {}, "release", "build/release/src/app/sivora"),
    (["desktop"], {}, "release", "build/release/src/app/desktop/window/sivora-desktop"),
    (["run", "PRESET=dev"], {}, "dev", "build/dev/src/app/sivora"),
    (["run"], {"PRESET": "dev"}, "dev", "build/dev/src/app/sivora"),
    (["run"], {"CI": "true"}, "ci", "build/ci/src/app/sivora"),
    (["test"], {}, "dev", None),
    (["build"], {}, "dev", None),
    (["test"], {"CI": "true"}, "ci", None),
    (["test", "PRESET=release"], {}, "release", None),
]


def dry_run(root, args, extra):
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "PRESET", "MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    env.update(extra)
    out = subprocess.run(["make", "-n", "-C", root, "--no-print-directory", *args], env=env,
                         capture_output=True, text=True)
    return out.returncode, out.stdout + out.stderr


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    root = sys.argv[1]
    faults = []
    for args, extra, preset, program in CASES:
        name = " ".join([f"{k}={v}" for k, v in extra.items()] + ["make"] + args)
        code, out = dry_run(root, args, extra)
        if code != 0:
            faults.append(f"{name}: make -n failed: {out.strip()[:300]}")
            continue
        named = set(re.findall(r"--preset\s+(\S+)", out))
        if named != {preset}:
            faults.append(f"{name}: names the presets {sorted(named)}, wanted only {preset}")
        folders = set(re.findall(r"\bbuild/([a-z]+)/", out))
        if folders - {preset}:
            faults.append(f"{name}: uses the build folders {sorted(folders)}, wanted only build/{preset}")
        if program and not re.search(r"(^|\s)" + re.escape(program) + r"(\s|$)", out, re.M):
            faults.append(f"{name}: does not start {program}:\n{out}")
    for f in faults:
        print(f)
    print(f"make presets: {len(CASES)} cases, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
