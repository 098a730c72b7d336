// The checks a reply without a call meets: existing files that fail their check named with their
// first error line, a renamed Python function its sibling still imports, and the todo list's
// pending step.
#include "operator/execute/no_call_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::operator_::execute {
namespace {

namespace fs = std::filesystem;

TEST(NoCallChecks, FailingFilesAreNamedWithTheirFirstErrorLine) {
  const std::vector<fs::path> files = {"/w/app.py", "/w/ok.py", "/w/main.js", "/w/notes.txt"};
  const FileCheck check = [](const fs::path& f) -> std::optional<std::string> {
    if (f.filename() == "app.py")
      return std::string(
          "[auto-py-check] ✗ compile failed\n  File app.py, line 3\nSyntaxError: invalid syntax");
    if (f.filename() == "main.js") return std::string("✗ node --check\nmain.js:1 ERROR: Unexpected token");
    return std::nullopt;
  };
  const auto message = failing_files_message(files, check);
  ASSERT_TRUE(message);
  EXPECT_EQ(*message,
            "NOT DONE — these files exist but FAIL a syntax/compile check: /w/app.py: SyntaxError: invalid "
            "syntax  |  /w/main.js: main.js:1 ERROR: Unexpected token. Fix the error(s) with edit_file or "
            "write_file, re-check, and only stop once they pass.");
  EXPECT_FALSE(failing_files_message({"/w/ok.py"}, check));
}

TEST(NoCallChecks, ARenamedFunctionItsSiblingStillImportsIsABrokenReference) {
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "util.py") << "import os\nLIMIT: int = 3\n\ndef load_config(p):\n    x = 1\n"
                                           "    return p\n\nclass Box:\n    pass\nif LIMIT <= 3:\n    pass\n";
  std::ofstream(dir.path() / "main.py") << "from util import load_cfg, LIMIT\nfrom os import path\n\n"
                                           "print(load_cfg('a'))\n";
  std::ofstream(dir.path() / "other.py") << "from util import (Box, os)\n";
  const auto broken = find_cross_file_references(collect_python_sources(dir.path()));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].file, "main");
  EXPECT_EQ(broken[0].name, "load_cfg");
  EXPECT_EQ(broken[0].module, "util");
  EXPECT_EQ(broken[0].candidates, (std::vector<std::string>{"Box", "LIMIT", "load_config", "os", "x"}))
      << "nested assignments count, comparisons do not";

  const auto message =
      cross_file_message({(dir.path() / "notes.md").string(), (dir.path() / "util.py").string()});
  ASSERT_TRUE(message);
  EXPECT_EQ(
      *message,
      "NOT DONE — a symbol you changed left a BROKEN cross-file reference: main.py imports `load_cfg` from "
      "util.py, but util.py no longer defines it (it defines: Box, LIMIT, load_config, os, x). Update main.py "
      "to use the correct name AND fix any calls to the old name. Propagate the change to every consumer, "
      "then re-verify by importing/running the affected module.");
  EXPECT_FALSE(cross_file_message({(dir.path() / "notes.md").string()})) << "no Python file touched";

  // A renamed function whose old spelling is still called in a file importing its new name.
  sivo::testing::TempDir calls;
  std::ofstream(calls.path() / "calc.py") << "def calc_total(x):\n    return x\n";
  std::ofstream(calls.path() / "app.py") << "from calc import calc_total\n\nprint(compute_total(1))\n";
  const auto called = cross_file_message({(calls.path() / "calc.py").string()});
  ASSERT_TRUE(called);
  EXPECT_NE(called->find("app.py still calls `compute_total`, the old name of `calc_total` it imports from "
                         "calc.py. Update every call in app.py to the new name."),
            std::string::npos)
      << *called;
}

// Which imports and calls count as stale, over module texts.
TEST(NoCallChecks, StaleImportsAndCallsAreFoundOnlyAgainstSiblingsThatLostTheName) {
  const std::string billing = "def parse_rate_v2(s):\n    return float(s)\n";
  struct Case {
    const char* name;
    std::vector<ModuleSource> modules;
    std::vector<std::string> findings;  // "file module name [candidates] call?"
  };
  const auto row = [](const CrossFileReference& r) {
    std::string c;
    for (const auto& n : r.candidates) c += (c.empty() ? "" : ",") + n;
    return r.file + " " + r.module + " " + r.name + " [" + c + "]" + (r.stale_call ? " call" : "");
  };
  const std::vector<Case> cases = {
      {"renamed", {{"billing", billing}, {"app", "from billing import parse_rate\n"}},
       {"app billing parse_rate [parse_rate_v2]"}},
      {"relative import", {{"billing", billing}, {"app", "from .billing import parse_rate\n"}},
       {"app billing parse_rate [parse_rate_v2]"}},
      {"package path", {{"billing", billing}, {"app", "from pkg.billing import (parse_rate)\n"}},
       {"app billing parse_rate [parse_rate_v2]"}},
      {"deeper relative import", {{"billing", billing}, {"app", "from ..pkg.billing import parse_rate\n"}}, {}},
      {"module __getattr__",
       {{"billing", billing + "def __getattr__(name):\n    return None\n"}, {"app", "from billing import parse_rate\n"}},
       {}},
      {"library module", {{"os", "x = 1\n"}, {"app", "from os import parse_rate\nfrom typing import Any\n"}}, {}},
      {"not an input", {{"app", "from shop import parse_rate\n"}}, {}},
      {"submodule", {{"billing", billing}, {"rates", "x = 1\n"}, {"app", "from billing import rates\n"}}, {}},
      {"star import", {{"billing", billing}, {"app", "from billing import *\n"}}, {}},
      {"nested definition counts",
       {{"billing", "if True:\n    def parse_rate(s):\n        return s\n"}, {"app", "from billing import parse_rate\n"}},
       {}},
      {"__all__ names count", {{"billing", "__all__ = ['parse_rate', \"fmt\"]\n"}, {"app", "from billing import parse_rate\n"}},
       {}},
      {"stale call of the old spelling",
       {{"calc", "def calc_total(x):\n    return x\n"},
        {"app", "from calc import calc_total\n\nprint(compute_total(1), calc_total(2), len([]))\n"}},
       {"app calc compute_total [calc_total] call"}},
      {"a call with a different last part", {{"calc", "def calc_total(x):\n    return x\n"},
                                             {"app", "from calc import calc_total\nsubtotal_x(1)\n"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& r : find_cross_file_references(c.modules)) got.push_back(row(r));
    EXPECT_EQ(got, c.findings);
  }
}

TEST(NoCallChecks, ThePendingStepIsTheFirstOpenTodo) {
  EXPECT_EQ(pending_step({}), "continue the build");
  EXPECT_EQ(pending_step({{"read the code", true}, {"fix add", false}, {"test", false}}), "fix add");
  EXPECT_EQ(pending_step({{"  ", false}}), "continue the build");
  EXPECT_EQ(pending_step({{"read", true}}), "continue the build");
}

}  // namespace
}  // namespace sivo::operator_::execute
