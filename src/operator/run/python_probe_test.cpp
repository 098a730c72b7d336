// The Python probe and compile check: each runner outcome's verdict or report line, and both
// through the real interpreter on a temporary module.
#include "operator/run/python_probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "http/blocking_pool.h"

namespace sivo::operator_ {
namespace {

PythonRunOutput finished(int code, std::string out, std::string err = "") {
  return PythonRunOutput{std::move(out), std::move(err), code, code == 0};
}

TEST(PythonProbe, VerdictOfEachOutcome) {
  using Kind = ProbeVerdict::Kind;
  struct Case {
    const char* name;
    PythonRunOutcome outcome;
    Kind kind;
    size_t detail_chars;
  };
  const Case cases[] = {
      {"passed", finished(0, "ok"), Kind::pass, 0},
      {"nothing to test", finished(2, "no module"), Kind::inconclusive, 0},
      {"does not parse", finished(1, "", "  File x\nSyntaxError: '(' was never closed"), Kind::inconclusive,
       0},
      {"failed", finished(1, "  " + std::string(1000, 'a') + "  "), Kind::fail, 400},
      {"failed silently", finished(1, ""), Kind::fail, 0},
      {"no interpreter", PythonRunError(std::string("missing")), Kind::inconclusive, 0},
      {"timed out", PythonRunError(PythonTimedOut{}), Kind::inconclusive, 0},
  };
  for (const auto& c : cases) {
    const ProbeVerdict v = probe_verdict_of(c.outcome);
    EXPECT_EQ(v.kind, c.kind) << c.name;
    EXPECT_EQ(v.detail.size(), c.detail_chars) << c.name;
  }
  EXPECT_EQ(compile_report_of(finished(0, "")), "[auto-py-compile] ✓ Syntax OK. Proceed.");
  EXPECT_EQ(compile_report_of(PythonRunError(PythonTimedOut{})),
            "[auto-py-compile] TIMEOUT — py_compile did not finish.");
  EXPECT_EQ(compile_report_of(PythonRunError(std::string("gone"))),
            "[auto-py-compile] ERROR: could not run py_compile: gone");
  EXPECT_EQ(compile_report_of(finished(1, "", " IndentationError: x \n")),
            "[auto-py-compile] ✗ SYNTAX ERROR — fix before proceeding:\nIndentationError: x\nYou MUST fix "
            "the syntax error above.");
}

TEST(PythonProbe, ThroughTheInterpreter) {
  if (!python_available()) GTEST_SKIP() << "no Python interpreter";
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "good.py") << "def add(a, b):\n    return a + b\n";
  std::ofstream(dir.path() / "bad.py") << "def add(a, b:\n    return a\n";
  const std::atomic<http::BlockingPool*> inline_pool{nullptr};
  EXPECT_NE(sivo::testing::run_awaitable(run_py_compile_check(inline_pool, (dir.path() / "good.py").string()))
                .find("Syntax OK"),
            std::string::npos);
  const std::string bad =
      sivo::testing::run_awaitable(run_py_compile_check(inline_pool, (dir.path() / "bad.py").string()));
  EXPECT_EQ(bad.find("Syntax OK"), std::string::npos);
  EXPECT_NE(bad.find("SYNTAX ERROR"), std::string::npos);
  const ProbeVerdict pass = sivo::testing::run_awaitable(
      run_python_probe(inline_pool, dir.path().string(), "import good\nassert good.add(2, 3) == 5\n"));
  EXPECT_EQ(pass.kind, ProbeVerdict::Kind::pass);
  const ProbeVerdict fail = sivo::testing::run_awaitable(run_python_probe(
      inline_pool, dir.path().string(), "import good\nassert good.add(2, 3) == 6, 'wrong sum'\n"));
  EXPECT_EQ(fail.kind, ProbeVerdict::Kind::fail);
  EXPECT_NE(fail.detail.find("wrong sum"), std::string::npos) << fail.detail;
}

}  // namespace
}  // namespace sivo::operator_
