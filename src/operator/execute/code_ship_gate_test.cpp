#include "operator/execute/code_ship_gate.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "gitops/testing/git_fixture.h"

namespace sivo::operator_::execute {
namespace {

// A repository with a committed calc.py that the run then edits.
struct Edited {
  gitops::testing::GitFixture repo{false};
  std::string file = (repo.repo / "calc.py").string();
  log::Capture quiet;
  Edited() {
    repo.write("calc.py", "def add(a, b):\n    return total(a, b)\n");
    repo.git({"add", "-A"});
    repo.git({"commit", "-q", "-m", "calc"});
    repo.write("calc.py", "def add(a, b):\n    return totl(a, b) + ofset\n");
  }
};

TEST(ShipGate, OnlyNamesTheRunsEditsBroughtInAreRefusedAndRepeatsSwitchTheCheckOff) {
  Edited e;
  // The interpreter's finding: both names are unbound, but only one is on a line the run added
  // ("total" was already there before the run and is not its doing).
  const UndefinedNames undefined = [](const std::string&) {
    return std::vector<std::pair<std::string, uint64_t>>{{"total", 2}, {"totl", 2}};
  };
  ShipGateMemory memory;
  ShipGateFlags flags{.verified_after_mutation = true};
  const auto first = ship_gate_undefined_names({e.file}, "", {}, undefined, memory, flags);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(e.file + ":2 references `totl`"), std::string::npos) << *first;
  EXPECT_EQ(first->find("`total`"), std::string::npos) << *first;
  EXPECT_FALSE(flags.verified_after_mutation);
  EXPECT_EQ(memory.refusals, 1u);
  ASSERT_EQ(memory.incidents.size(), 1u);
  EXPECT_EQ(memory.incidents[0].kind, "operator_ship_gate_undefined_name");
  EXPECT_EQ(memory.incidents[0].fingerprint, "undef:" + e.file + ":2 references `totl`");
  EXPECT_EQ(memory.incidents[0].title, "operator tried to ship an edit-introduced NameError");
  // Unchanged files refused twice more: the second and third count as repeats; then the check is off.
  EXPECT_TRUE(ship_gate_undefined_names({e.file}, "", {}, undefined, memory, flags));
  EXPECT_TRUE(ship_gate_undefined_names({e.file}, "", {}, undefined, memory, flags));
  EXPECT_EQ(memory.undefined_name_repeats, 2u);
  EXPECT_FALSE(ship_gate_undefined_names({e.file}, "", {}, undefined, memory, flags));
  // A name the run's own edits wrote counts even on a line it did not add ("total" was there
  // before, but an edit of the run inserted it too).
  ShipGateMemory identified;
  const auto named = ship_gate_undefined_names({e.file}, "", {"total"}, undefined, identified, flags);
  ASSERT_TRUE(named);
  EXPECT_NE(named->find(e.file + ":2 references `total`"), std::string::npos) << *named;
  // Not a Python file: nothing to check.
  ShipGateMemory fresh;
  EXPECT_FALSE(
      ship_gate_undefined_names({(e.repo.repo / "a.txt").string()}, "", {}, undefined, fresh, flags));
}

TEST(ShipGate, TheTestRunnerAgainstTheBaseline) {
  Edited e;
  const std::vector<std::string> written = {e.file};
  {
    // A passed, B passed, C failed; now A fails: the regression is named with the change.
    ShipGateMemory memory;
    ShipGateFlags flags{.verified_after_mutation = true};
    const TestLines baseline{{"t::a", "t::b"}, {"t::c"}};
    const auto refused = ship_gate_tests("run_tests.sh", baseline, TestLines{{"t::b"}, {"t::a", "t::c"}},
                                         written, "", 4, memory, flags);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(
        refused->starts_with("NOT DONE — I ran run_tests.sh and your change BROKE 1 previously-passing "
                             "test(s):\n  t::a\n"))
        << *refused;
    EXPECT_NE(refused->find("+    return totl(a, b) + ofset"), std::string::npos) << "the cumulative change";
    EXPECT_FALSE(flags.verified_after_mutation);
    EXPECT_EQ(memory.refusals, 1u);
    ASSERT_EQ(memory.incidents.size(), 1u);
    EXPECT_EQ(memory.incidents[0].kind, "operator_ship_gate_test_regression");
    EXPECT_EQ(memory.incidents[0].fingerprint, "regress:t::a");
    EXPECT_EQ(memory.incidents[0].summary, "1 regressions vs baseline");
  }
  {
    // C and D failed; now C passes and D fails: good progress, said once; then the ending goes on.
    ShipGateMemory memory;
    ShipGateFlags flags{.verification_unavailable = true};
    const TestLines baseline{{}, {"t::c", "t::d"}};
    const TestLines now{{"t::c"}, {"t::d"}};
    const auto progress = ship_gate_tests("r.sh", baseline, now, written, "", 1, memory, flags);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->starts_with("GOOD PROGRESS, NOT DONE YET — I ran r.sh: 1 previously-failing"));
    EXPECT_TRUE(memory.incidents.empty()) << "progress is no refusal";
    EXPECT_NE(progress->find("these still fail:\n  t::d\n"), std::string::npos);
    EXPECT_TRUE(flags.verified_after_mutation);
    EXPECT_FALSE(flags.verification_unavailable);
    EXPECT_FALSE(ship_gate_tests("r.sh", baseline, now, written, "", 2, memory, flags));
    EXPECT_TRUE(flags.verified_after_mutation);
  }
  {
    // C failed and still fails: the fix is in the wrong place.
    ShipGateMemory memory;
    ShipGateFlags flags;
    const auto wrong =
        ship_gate_tests("r.sh", {{}, {"t::c"}}, TestLines{{}, {"t::c"}}, written, "", 1, memory, flags);
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->find("does not make ANY of the failing tests pass"), std::string::npos);
    EXPECT_NE(wrong->find("Tests still failing:\n  t::c\n"), std::string::npos);
    ASSERT_EQ(memory.incidents.size(), 1u);
    EXPECT_EQ(memory.incidents[0].kind, "operator_ship_gate_no_progress");
    EXPECT_EQ(memory.incidents[0].fingerprint, "noprog:t::c");
    EXPECT_EQ(memory.incidents[0].summary, "baseline_fail=1 none now passing");
    // No verdict, or an all-green baseline that stays green: nothing to say.
    EXPECT_FALSE(ship_gate_tests("r.sh", {{}, {"t::c"}}, std::nullopt, written, "", 2, memory, flags));
    EXPECT_FALSE(
        ship_gate_tests("r.sh", {{"t::a"}, {}}, TestLines{{"t::a"}, {}}, written, "", 2, memory, flags));
  }
  {
    // Six refusals spend the gate.
    ShipGateMemory memory;
    memory.refusals = 6;
    EXPECT_FALSE(ship_gate_tests_apply(TestLines{}, memory));
    EXPECT_FALSE(ship_gate_tests_apply(std::nullopt, ShipGateMemory{}));
    EXPECT_TRUE(ship_gate_tests_apply(TestLines{}, ShipGateMemory{}));
  }
}

}  // namespace
}  // namespace sivo::operator_::execute
