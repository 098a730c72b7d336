#include "autonomy/evidence_gate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::autonomy {
namespace {

namespace fs = std::filesystem;

// Runs nothing: records each command and answers with the outcome the case set.
struct RecordingRunner {
  std::vector<CheckCommand> seen;
  CheckOutcome answer{.started = true, .timed_out = false, .exit_code = 0, .output = ""};
  CheckRunner runner() {
    return [this](const CheckCommand& c) {
      seen.push_back(c);
      return answer;
    };
  }
};

class EvidenceGate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path()) / "missions";
    fs::create_directories(root_ / "app" / "tests");
    std::ofstream(root_ / "app" / "main.py") << "print(1)\n";
    std::ofstream(root_ / "app" / "empty.txt");
    std::ofstream(root_ / "app" / "notes.md") << "The title is Hello\n";
  }
  // Only mentions inside the missions folder may be checked.
  PathScreen screen() const {
    return [root = root_](std::string_view mention) -> std::optional<fs::path> {
      const fs::path p(mention);
      if (!p.is_absolute() || p.string().rfind(root.string(), 0) != 0) return std::nullopt;
      return p;
    };
  }
  std::string at(const char* relative) const { return (root_ / relative).string(); }
  sivo::testing::TempDir dir_;
  fs::path root_;
};

TEST_F(EvidenceGate, EachKindOfSentenceRunsItsCheckOrLooksOnDisk) {
  RecordingRunner run;
  GateVerdict v = run_evidence_gate("pytest tests pass in " + at("app"), screen(), run.runner());
  EXPECT_EQ(v.outcome, GateOutcome::pass);
  EXPECT_EQ(v.detail, "\xE2\x9C\x93 pytest passed in " + at("app"));
  ASSERT_EQ(run.seen.size(), 1u);
  EXPECT_EQ(run.seen[0].folder, root_ / "app");
  EXPECT_EQ(run.seen[0].args, (std::vector<std::string>{"-m", "pytest", "-q"}));

  // A folder that does not exist runs the tests in its parent.
  v = run_evidence_gate("unit tests pass in " + at("app/missing"), screen(), run.runner());
  EXPECT_EQ(run.seen.back().folder, root_ / "app");

  run.answer = CheckOutcome{.started = true, .timed_out = false, .exit_code = 1, .output = "1 failed\nboom"};
  v = run_evidence_gate("pytest passes in " + at("app"), screen(), run.runner());
  EXPECT_EQ(v.outcome, GateOutcome::fail);
  EXPECT_EQ(v.detail, "\xE2\x9C\x97 pytest FAILED in " + at("app") + ": 1 failed boom");
  run.answer = CheckOutcome{};  // could not start (no sandbox)
  v = run_evidence_gate("pytest passes in " + at("app"), screen(), run.runner());
  EXPECT_EQ(v.outcome, GateOutcome::not_checked);
  EXPECT_EQ(v.detail, "pytest could not run (deps unavailable)");

  run.answer = CheckOutcome{.started = true, .timed_out = false, .exit_code = 0, .output = ""};
  v = run_evidence_gate("Running " + at("app/main.py") + " works", screen(), run.runner());
  EXPECT_EQ(v.outcome, GateOutcome::pass);
  EXPECT_EQ(run.seen.back().args, std::vector<std::string>{at("app/main.py")});

  struct Case {
    std::string sentence;
    GateOutcome outcome;
  };
  const Case cases[] = {{"the notes are in " + at("app/notes.md"), GateOutcome::pass},
                        {"the empty file " + at("app/empty.txt"), GateOutcome::fail},
                        {"the folder " + at("app/tests") + ".", GateOutcome::pass},
                        {"the folder " + at("app/nothing"), GateOutcome::fail},
                        {"pytest tests pass", GateOutcome::not_checked},
                        {"outside: /etc/passwd exists", GateOutcome::not_checked},
                        {"no path here at all", GateOutcome::not_checked}};
  const size_t commands = run.seen.size();
  for (const auto& c : cases) EXPECT_EQ(run_evidence_gate(c.sentence, screen(), run.runner()).outcome, c.outcome) << c.sentence;
  EXPECT_EQ(run.seen.size(), commands) << "presence checks run nothing";
  EXPECT_EQ(run_evidence_gate("no path here at all", screen(), run.runner()).detail,
            "(not machine-verifiable: no path here at all)");
}

TEST_F(EvidenceGate, PhaseCriteriaAreCheckedOnDiskBeforeAnyRuntimeCheck) {
  RecordingRunner run;
  EXPECT_EQ(check_phase_criteria({"the page " + at("app/notes.md") + " contains the text \"Hello\""}, root_, screen(),
                                 run.runner()),
            PhaseCheck::verified_on_disk);
  EXPECT_EQ(check_phase_criteria({"the page " + at("app/notes.md") + " contains the text 'Goodbye'"}, root_, screen(),
                                 run.runner()),
            PhaseCheck::not_met);
  EXPECT_EQ(check_phase_criteria({"write " + at("app/missing.py"), "all unit tests pass"}, root_, screen(), run.runner()),
            PhaseCheck::not_met);
  EXPECT_TRUE(run.seen.empty()) << "a criterion not met on disk stops before the runtime checks";
  // A file that is not text promises nothing either way: the criterion is left to the judge.
  std::ofstream(root_ / "app" / "logo.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10);
  EXPECT_EQ(check_phase_criteria({"the image " + at("app/logo.png") + " contains the text \"Hello\""}, root_,
                                 screen(), run.runner()),
            PhaseCheck::unverified);

  EXPECT_EQ(check_phase_criteria({"all unit tests pass"}, root_, screen(), run.runner()), PhaseCheck::unverified);
  ASSERT_EQ(run.seen.size(), 1u);
  EXPECT_EQ(run.seen[0].folder, root_);
  EXPECT_EQ(run.seen[0].limit, std::chrono::seconds(240));
  run.answer.exit_code = 2;
  EXPECT_EQ(check_phase_criteria({at("app/main.py") + " compiles"}, root_, screen(), run.runner()),
            PhaseCheck::runtime_failed);
  EXPECT_EQ(run.seen.back().args, (std::vector<std::string>{"-m", "py_compile", at("app/main.py")}));
  EXPECT_EQ(check_phase_criteria({"main.js compiles"}, root_, screen(), run.runner()), PhaseCheck::unverified)
      << "a bare file name is no path";
}

TEST(PathWords, TrimmedMentions) {
  EXPECT_EQ(path_words("see (\"/a/b.txt\"), and ~/w/game. or x/y", true),
            (std::vector<std::string>{"/a/b.txt", "~/w/game"}));
  EXPECT_EQ(path_words("see x/y and / and http://h/p", false), std::vector<std::string>{"x/y"});
}

TEST(MentionedFilePaths, PathsAndPageNamesOfAMissionText) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"Open (src/main.rs), then index.html.", {"src/main.rs", "index.html"}},
      {"See notes.", {}},
      {"README.MD", {}},
      {"~/work", {"~/work"}},
      {"[app.py] `tool.js`: \"page.htm\"; types.ts", {"app.py", "tool.js", "page.htm", "types.ts"}},
      {"INDEX.HTML and main.pyc", {}},
      {"a\u2003b/c", {"b/c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(mentioned_file_paths(c.text), c.paths) << c.text;
}

}  // namespace
}  // namespace sivo::autonomy
