// The Python probe: each runner outcome's verdict, and the probe through the real interpreter on a
// temporary module.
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
}

TEST(PythonProbe, ThroughTheInterpreter) {
  if (!python_available()) GTEST_SKIP() << "no Python interpreter";
  sivo::testing::TempDir dir;
  std::ofstream(dir.path() / "good.py") << "def add(a, b):\n    return a + b\n";
  const std::atomic<http::BlockingPool*> inline_pool{nullptr};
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
