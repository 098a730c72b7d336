#include "operator/execute/convergence.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "operator/testing/put_file.h"

namespace sivo::operator_::execute {
namespace {

using sivo::operator_::testing::put_file;

namespace fs = std::filesystem;
using nlohmann::json;

ConvergenceState focused_state() {
  ConvergenceState s;
  note_focused_read(s, "calc.py", "1: def add(a, b):\n2:     return a - b", true,
                    std::string("def add(a, b):\n    return a - b\n"));
  return s;
}

TEST(Convergence, TurnModesFollowTheVerificationState) {
  struct Case {
    const char* name;
    uint32_t streak;
    bool saw_mutation;
    bool verified;
    bool unavailable;
    uint32_t unverified_reads;
    std::optional<uint64_t> tested_at;
    TurnModes want;
  };
  const Case cases[] = {
      {"seven read-only turns are not yet enough", 7, false, false, false, 0, {}, {}},
      {"eight read-only turns force an edit", 8, false, false, false, 0, {}, {.mutation_only = true}},
      {"one unverified read-only turn is not yet a repair", 0, true, false, false, 1, {}, {}},
      {"two unverified read-only turns, no test since the change",
       0,
       true,
       false,
       false,
       2,
       {},
       {.repair_only = true}},
      {"a failed test after the change asks for a repair",
       0,
       true,
       false,
       false,
       2,
       3,
       {.repair_only = true, .tested_after_last_change = true, .post_verification_repair = true}},
      {"a test of an older change does not count", 0, true, false, false, 2, 2, {.repair_only = true}},
      {"a verified change needs nothing", 0, true, true, false, 2, 3, {.tested_after_last_change = true}},
      {"no test environment asks for a review", 0, true, false, true, 2, {}, {.semantic_review = true}},
  };
  for (const auto& c : cases) {
    ConvergenceState s = focused_state();
    s.unverified_read_only = c.unverified_reads;
    s.tested_at_mutations = c.tested_at;
    const TurnModes got = convergence_turn_modes(s, {.code_task = true,
                                                     .read_only_streak = c.streak,
                                                     .saw_mutation = c.saw_mutation,
                                                     .verified_after_mutation = c.verified,
                                                     .verification_unavailable = c.unavailable,
                                                     .mutations = 3});
    EXPECT_EQ(got.mutation_only, c.want.mutation_only) << c.name;
    EXPECT_EQ(got.repair_only, c.want.repair_only) << c.name;
    EXPECT_EQ(got.tested_after_last_change, c.want.tested_after_last_change) << c.name;
    EXPECT_EQ(got.post_verification_repair, c.want.post_verification_repair) << c.name;
    EXPECT_EQ(got.semantic_review, c.want.semantic_review) << c.name;
  }
  // Without focused evidence there is nothing to edit from; outside a code task nothing applies.
  EXPECT_FALSE(convergence_turn_modes({}, {.code_task = true, .read_only_streak = 9}).mutation_only);
  EXPECT_FALSE(
      convergence_turn_modes(focused_state(), {.read_only_streak = 9, .verification_unavailable = true})
          .semantic_review);
}

TEST(Convergence, UnverifiedReadOnlyTurnsCountUntilAChangeOrAVerification) {
  ConvergenceState s;
  const VerificationView unverified{.code_task = true, .saw_mutation = true};
  count_unverified_read_only(s, unverified, true);
  count_unverified_read_only(s, unverified, false);  // an iteration that ran a command
  count_unverified_read_only(s, unverified, true);
  EXPECT_EQ(s.unverified_read_only, 2u);
  EXPECT_FALSE(note_change_landed(s, 1));
  EXPECT_EQ(s.unverified_read_only, 0u);
  count_unverified_read_only(s, unverified, true);
  count_unverified_read_only(s, {.code_task = true, .saw_mutation = true, .verified_after_mutation = true},
                             true);
  EXPECT_EQ(s.unverified_read_only, 0u);
  // Before any change read-only turns are the mutation guard's concern, not this count.
  count_unverified_read_only(s, {.code_task = true}, true);
  EXPECT_EQ(s.unverified_read_only, 0u);
}

TEST(Convergence, AChangeAfterTheTestsCouldNotRunCannotBeVerifiedHere) {
  ConvergenceState s;
  note_test_run(s, true, 2, "No module named pytest", true);
  EXPECT_EQ(s.unavailable_since, 2u);
  EXPECT_EQ(s.tested_at_mutations, 2u);
  EXPECT_FALSE(note_change_landed(s, 2)) << "the change the unavailable run saw";
  EXPECT_TRUE(note_change_landed(s, 3));
  EXPECT_TRUE(s.last_test_output.empty()) << "a new change: the old output no longer stands";
  EXPECT_FALSE(s.test_environment_unavailable);
  ConvergenceState fine;
  note_test_run(fine, true, 1, "1 passed", false);
  EXPECT_FALSE(note_change_landed(fine, 2));
  // A run before any change says nothing of a change: the runner is not marked unavailable.
  ConvergenceState early;
  note_test_run(early, false, 0, "No module named pytest", true);
  EXPECT_FALSE(early.unavailable_since);
  EXPECT_FALSE(early.test_environment_unavailable);
  EXPECT_FALSE(note_change_landed(early, 1));
}

TEST(Convergence, AFocusedReadKeepsItsBaselineOnlyBeforeTheFirstChange) {
  EXPECT_TRUE(is_focused_read("read_file", {{"path", "a.py"}, {"offset", 1}, {"limit", 40}}));
  EXPECT_FALSE(is_focused_read("read_file", {{"path", "a.py"}, {"offset", 0}, {"limit", 40}}));
  EXPECT_FALSE(is_focused_read("read_file", {{"path", "a.py"}, {"offset", "3"}, {"limit", 40}}));
  EXPECT_FALSE(is_focused_read("read_file", {{"path", "a.py"}}));
  EXPECT_FALSE(is_focused_read("search_content", {{"offset", 1}, {"limit", 4}}));

  ConvergenceState s = focused_state();
  note_focused_read(s, "other.py", "1: x = 1", false, std::string("changed"));
  EXPECT_EQ(s.focused.path, "other.py");
  EXPECT_EQ(s.focused.baseline_path, "calc.py") << "a read after a change never replaces the baseline";
  EXPECT_EQ(s.focused.baseline_content, "def add(a, b):\n    return a - b\n");
  note_focused_read(s, "gone.py", "", true, std::nullopt);
  EXPECT_FALSE(s.focused.baseline_path) << "an unreadable file leaves no stale baseline";
  note_focused_read(s, "big.py", std::string(20000, 'x'), false, std::nullopt);
  EXPECT_LT(s.focused.evidence.size(), 10100u);
}

TEST(Convergence, TheHarnessPicksItsTestFromTheChangedFiles) {
  sivo::testing::TempDir dir;
  put_file(dir.path() / "web" / "package.json", R"({"scripts":{"test":"echo \"Error: no test specified\""}})");
  put_file(dir.path() / "app" / "package.json", R"({"scripts":{"test":"jest"}})");
  const std::string pytest = "python3 -m pytest -q --tb=short";
  struct Case {
    std::vector<std::string> changed;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"src/lib.rs", "calc.py"}, pytest},  // Python is tried first
      {{"web/ui.ts"}, "node --check web/ui.ts"},
      {{"app/index.js"}, "npm test"},
      {{"main.go"}, "go test ./..."},
      {{"README.md"}, std::nullopt},
      {{(dir.path() / "web" / "x.mjs").string()}, "node --check web/x.mjs"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(convergence_test_command(c.changed, "fix it", dir.path(), pytest, false, {}), c.want)
        << c.changed.front();
}

TEST(Convergence, TheRustCommandReadsTheRequest) {
  const std::vector<std::string> changed = {"src/parser.rs"};
  struct Case {
    const char* request;
    std::string want;
  };
  const Case cases[] = {
      {"Run cargo test --lib parser::tests::it_parses after the fix", "cargo test --lib parser"},
      {"run cargo test --lib -- --nocapture", "cargo test --lib"},
      {"make cargo check pass", "cargo check"},
      {"cargo test must pass", "cargo test --lib"},
      {"the parser test fails", "cargo test --lib parser"},
      {"tidy the parser", "cargo check"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select_rust_convergence_command(c.request, changed, false, {}), c.want) << c.request;
  EXPECT_EQ(select_rust_convergence_command("tidy the parser", changed, true,
                                            [](const std::string&) { return true; }),
            "cargo test --lib --no-fail-fast");
  EXPECT_EQ(select_rust_convergence_command("tidy the parser", changed, false,
                                            [](const std::string&) { return true; }),
            "cargo check")
      << "only a passing baseline earns the test run";
}

TEST(Convergence, ARustChangeRunsTheTestsOnlyWhenItsOwnKindOfSetupIsFound) {
  sivo::testing::TempDir dir;
  dir.write("crate/Cargo.toml", "[package]\n");
  dir.write("crate/src/lib.rs", "#[test]\nfn it_works() {}\n");
  // A Python project's test configuration beside a Rust source is no setup for cargo.
  dir.write("mixed/pytest.ini", "[pytest]\n");
  dir.write("mixed/src/lib.rs", "pub fn f() {}\n");
  const FindsProjectTests finds = finds_unvetoed_project_tests(dir.path());
  const struct {
    std::string changed;
    std::string want;
  } cases[] = {
      {"crate/src/lib.rs", "cargo test --lib --no-fail-fast"},
      {(dir.path() / "crate" / "src" / "lib.rs").string(), "cargo test --lib --no-fail-fast"},
      {"mixed/src/lib.rs", "cargo check"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(select_rust_convergence_command("tidy the parser", {c.changed}, true, finds), c.want)
        << c.changed;
}

TEST(Convergence, TheReviewShowsTheExactPatchOrSaysWhyItCannot) {
  ConvergenceState s = focused_state();
  const std::string diff =
      semantic_review_diff(s.focused, std::string("def add(a, b):\n    return a + b\n"), "");
  EXPECT_NE(diff.find("-     return a - b"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+     return a + b"), std::string::npos) << diff;
  EXPECT_EQ(semantic_review_diff(s.focused, std::nullopt, "denied"),
            "Could not read the focused source for semantic review: denied");
  note_focused_read(s, "other.py", "1: y", false, std::nullopt);
  EXPECT_EQ(semantic_review_diff(s.focused, std::string("y"), ""),
            "The focused baseline path no longer matches the current target.");
  EXPECT_TRUE(semantic_review_diff({.path = "a.py", .evidence = "1: z"}, std::nullopt, "")
                  .starts_with("No original baseline was captured. Current focused evidence:\n1: z"));

  const std::string blocked =
      semantic_review_message(2, std::string("`total` read before assignment"), "calc.py", diff);
  EXPECT_TRUE(blocked.starts_with("UNVERIFIED SEMANTIC REVIEW 2/3:")) << blocked;
  EXPECT_NE(
      blocked.find("OBJECTIVE SOURCE SANITY GATE: BLOCKED until corrected: `total` read before assignment"),
      std::string::npos);
  EXPECT_NE(semantic_review_message(1, std::nullopt, "calc.py", diff)
                .find("Objective source sanity gate found no new high-confidence"),
            std::string::npos);
  EXPECT_NE(semantic_review_gave_up_text().find("after 3 attempts"), std::string::npos);
}

TEST(Convergence, NarrowedTurnsKeepOnlyTheirTools) {
  json tools = json::array();
  for (const char* name : {"read_file", "edit_file", "write_file", "bash", "task_complete"})
    tools.push_back({{"type", "function"}, {"function", {{"name", name}}}});
  auto names = [](const json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["function"]["name"]);
    return out;
  };
  EXPECT_EQ(names(narrow_turn_tools(tools, {.mutation_only = true})),
            (std::vector<std::string>{"edit_file", "write_file"}));
  EXPECT_EQ(names(narrow_turn_tools(tools, {.repair_only = true})), (std::vector<std::string>{"edit_file"}));
  EXPECT_EQ(names(narrow_turn_tools(tools, {.semantic_review = true})),
            (std::vector<std::string>{"edit_file", "task_complete"}));
  EXPECT_EQ(narrow_turn_tools(tools, {}), tools);
}

TEST(Convergence, RepairAndEditTurnsCarryTheirEvidence) {
  const ConvergenceState s = focused_state();
  const std::string edit = mutation_turn_message(8, s.focused);
  EXPECT_TRUE(edit.starts_with("MUTATION TURN: 8 inspection turns have produced no source change.")) << edit;
  EXPECT_NE(edit.find("Focused path: calc.py\n\nFocused source evidence:\n1: def add"), std::string::npos);
  const std::string repair = repair_turn_message(false, s.focused, "E   assert -1 == 5");
  EXPECT_NE(repair.find("The behavioral test reached the project and did not pass."), std::string::npos);
  EXPECT_NE(repair.find("Behavioral verification evidence:\nE   assert -1 == 5"), std::string::npos);
  EXPECT_NE(repair_turn_message(true, s.focused, "").find("did NOT reach the project"), std::string::npos);
}

}  // namespace
}  // namespace sivo::operator_::execute
