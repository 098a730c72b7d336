#include "operator/selffix/registry.h"

#include <fmt/format.h>

#include "core/text.h"

#ifndef SIVO_BUILD_SOURCE_DIR
#define SIVO_BUILD_SOURCE_DIR ""
#endif

namespace sivo::operator_::selffix {
namespace fs = std::filesystem;

const std::vector<SelfFixRegistryRow>& self_fix_registry() {
  static const std::vector<SelfFixRegistryRow> rows = {
      {"p5-selffix-fixture", "", "injected:running_max:min_vs_max", true, ""},
      {"operator-ship-gate-undefined-name", "operator_ship_gate_undefined_name", "", false,
       "the ledger keeps the undefined name and the run's summary, not the edit that introduced it, so the "
       "harness cannot plant a failing test for it. A reproducer for this kind needs the rejected edit and the "
       "file it was made in replayed into a worktree, and that replay is not built."},
      {"operator-ship-gate-test-regression", "operator_ship_gate_test_regression", "", false,
       "the ledger keeps the name of the first test that broke, not the project it broke in, and that project "
       "is the person's, not Sivo'. A reproducer for this kind needs the project revision and the change under "
       "it, and neither is stored."},
      {"operator-ship-gate-no-progress", "operator_ship_gate_no_progress", "", false,
       "the same as a shipped regression: what is stored is a failing test's name in somebody's own project, "
       "which the harness has no copy of and may not keep."},
      {"capability-gap", "capability_gap.", "", false,
       "a missing capability has no failing test to write - the proof that it is there is the capability "
       "being driven, which is the self-extension ladder's job, not this one. Self-fix is for a bug with a "
       "reproducer."},
      {"kernel-invariant", "kernel.", "", false,
       "the kernel records the invariant it repaired and a trace reference, but the trace cannot yet be "
       "replayed into a failing unit test of the program's own code. Until it is, a repair here would be a "
       "patch nobody could prove, so the incident stays for a person to read."},
  };
  return rows;
}

const SelfFixReproducer& fixture_reproducer() {
  static const SelfFixReproducer r = [] {
    const std::string folder(kFixtureFolder);
    SelfFixReproducer x;
    x.seed_files = {{folder + "/buggy.py",
                     "def running_max(nums):\n"
                     "    \"\"\"Return a list where element i is the maximum of nums[0..i].\"\"\"\n"
                     "    out = []\n"
                     "    running = None\n"
                     "    for n in nums:\n"
                     "        if running is None or n < running:\n"
                     "            running = n\n"
                     "        out.append(running)\n"
                     "    return out\n"}};
    x.regression_path = folder + "/test_running_max.py";
    x.regression_content =
        "from buggy import running_max\n\n\n"
        "def test_running_max_mixed():\n    assert running_max([1, 3, 2, 5, 4]) == [1, 3, 3, 5, 5]\n\n\n"
        "def test_running_max_empty():\n    assert running_max([]) == []\n\n\n"
        "def test_running_max_single():\n    assert running_max([7]) == [7]\n";
    x.regression_target = folder;
    x.test_command = {"python3", "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider", folder};
    x.allowed_prefixes = {folder + "/"};
    x.denied_names = {"conftest.py",      "pytest.ini",       "tox.ini",   "setup.cfg",
                      "sitecustomize.py", "usercustomize.py", "pytest.py", "pyproject.toml"};
    x.fixer_prompt = fmt::format(
        "A Python regression test is failing. Make it pass by editing ONE existing source file IN PLACE.\n"
        "\n"
        "The isolated worktree ALREADY CONTAINS these files - do NOT create any new file:\n"
        "- {0}/buggy.py            (the source to FIX; it already exists)\n"
        "- {0}/test_running_max.py (the failing test; do NOT edit it)\n"
        "\n"
        "SYMPTOM: the running_max function inside {0}/buggy.py currently returns the running MINIMUM, but it "
        "must return the running MAXIMUM (element i = max of nums[0..=i]). e.g. running_max([1,3,2,5,4]) must "
        "be [1,3,3,5,5], not [1,1,1,1,1].\n"
        "\n"
        "WHAT TO DO: open {0}/buggy.py, find the wrong comparison, and edit that one line in place so the test "
        "passes. It is a one-line source fix.\n"
        "\n"
        "HARD RULES (violating any of these makes the fix be rejected):\n"
        "- Change ONLY the existing file {0}/buggy.py. Do NOT create or edit any other file anywhere in the "
        "worktree (not at the worktree root, not elsewhere).\n"
        "- Do NOT edit, delete, skip, or weaken the test file, and do NOT add any pytest configuration or "
        "plugin files.\n"
        "- Do NOT run npm/pip/cargo/pytest or any build/verification commands; a separate harness runs the "
        "tests and verifies the fix.",
        folder);
    return x;
  }();
  return r;
}

Result<RegistryMatch> find_self_fix_registry_row(std::string_view kind, std::string_view fingerprint) {
  const std::string_view k = text::trim(kind);
  const std::string_view f = text::trim(fingerprint);
  for (const SelfFixRegistryRow& row : self_fix_registry()) {
    const bool kind_ok = row.kind_pattern.empty() || row.kind_pattern == k ||
                         (row.kind_pattern.ends_with('.') && k.starts_with(row.kind_pattern));
    if (!kind_ok) continue;
    if (!row.fingerprint_pattern.empty() && row.fingerprint_pattern != f) continue;
    if (row.has_reproducer) return RegistryMatch{std::string(row.name), fixture_reproducer()};
    return fail(fmt::format("no reproducer for kind {} ({}): {}", kind, row.name, row.reason));
  }
  return fail(fmt::format(
      "no entry in the self-fix registry covers kind {} (fingerprint {}), so nothing is known about how to "
      "reproduce it or where a repair for it may write",
      kind, fingerprint));
}

fs::path resolve_self_fix_source_root(const Env& env) {
  fs::path root;
  if (auto named = env::non_blank(env, "SIVO_REPO_ROOT"))
    root = *named;
  else
    root = SIVO_BUILD_SOURCE_DIR;
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  return ec ? root : canonical;
}

}  // namespace sivo::operator_::selffix
