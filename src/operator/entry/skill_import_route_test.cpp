#include "operator/entry/skill_import_route.h"

#include <gtest/gtest.h>

#include "operator/run/worktree_lifecycle.h"

namespace sivo::operator_ {
namespace {

TEST(SkillImportRoute, ASmokeFailureJoinsBothOutputsOnlyWhenBothSaySomething) {
  const struct {
    const char* out;
    const char* err;
    const char* text;
  } cases[] = {
      {" ran \n", "\n boom\n", "p: ran\nboom"},
      {"", " boom ", "p: boom"},
      {"ran\n", "  ", "p: ran"},
      {"", "", "p: "},
  };
  for (const auto& c : cases) EXPECT_EQ(smoke_failure_text("p: ", c.out, c.err), c.text) << c.out << c.err;
}

TEST(SkillImportRoute, TheReportsNameBothFilesAndTheTestsWords) {
  EXPECT_EQ(
      skill_import_summary("writer", "/r/skills/writer/SKILL.md", "/r/tests/t.py",
                           "writer skill adapter smoke passed"),
      "Integrated `writer` as a Sivo-native skill adapter, registered it with the Skills system, and "
      "verified "
      "it with a focused smoke test.\n\nFiles changed:\n- /r/skills/writer/SKILL.md\n- /r/tests/t.py\n\n"
      "Dashboard control:\n- Skills list now includes `writer` so it can be enabled/disabled from the "
      "existing "
      "Skills/dashboard controls.\n\nTest run:\n- python3 /r/tests/t.py \xE2\x80\x94 writer skill adapter "
      "smoke "
      "passed");
  EXPECT_TRUE(
      frontend_bootstrap_summary("/r/s.md", "/r/t.py", "")
          .ends_with(
              "Files changed:\n- /r/s.md\n- /r/t.py\n\nTest run:\n- python3 /r/t.py \xE2\x80\x94 passed"));
}

TEST(SkillImportRoute, TheRailAfterTheExecutePhaseEndsDoneOnlyWithFilesWritten) {
  const std::vector<std::string> issues = {"Execute phase error: lane gone", "Mutation progress guard nudged",
                                           "Timed out during execution."};
  PipelineState wrote;
  wrote.final_status = "error";
  wrote.issues = issues;
  apply_self_improvement_rail(wrote, RailSuccess{.summary = "Integrated.", .files = {"/r/a.md", "/r/t.py"}}, "map");
  EXPECT_EQ(wrote.final_status, "done");
  EXPECT_EQ(wrote.files_changed, (std::vector<std::string>{"/r/a.md", "/r/t.py"}));
  EXPECT_EQ(wrote.issues, std::vector<std::string>{"Timed out during execution."});
  EXPECT_TRUE(wrote.summary.starts_with("Integrated.\n\nI used the self-improvement safety rail")) << wrote.summary;

  for (const bool backend_failed : {false, true}) {
    PipelineState failed;
    failed.final_status = "done";
    failed.summary = "All integrated!";
    failed.backend_failed = backend_failed;
    apply_self_improvement_rail(failed, std::string("not a frontend-design self-improvement task"), "- root");
    EXPECT_EQ(failed.final_status, "error");
    EXPECT_EQ(failed.issues, std::vector<std::string>{
                                 "Task incomplete: self-improvement requested code or skill changes, but no Sivo "
                                 "files changed."});
    EXPECT_TRUE(failed.summary.starts_with(
        "could not complete the self-improvement safely: no Sivo code, skill, or test file was changed\n"))
        << failed.summary;
    EXPECT_EQ(failed.summary.find("the execution backend also failed") != std::string::npos, backend_failed);
    EXPECT_NE(failed.summary.find("\nthe integration is NOT marked done\n"), std::string::npos);
    EXPECT_TRUE(failed.summary.ends_with(":\n- root")) << failed.summary;
  }
}

TEST(SkillImportRoute, OnlyTheOwnersOwnRunChangesTheSourcesSkills) {
  const struct {
    RunOrigin origin;
    int64_t account;
    bool may;
  } cases[] = {
      {RunOrigin::owner, kOwnerAccountId, true},    {RunOrigin::owner, 2, false},
      {RunOrigin::account, kOwnerAccountId, false}, {RunOrigin::remote, kOwnerAccountId, false},
      {RunOrigin::message, kOwnerAccountId, false},
  };
  for (const auto& c : cases) {
    auto run = make_run_context(c.account, "import the writer skill");
    run->origin = c.origin;
    EXPECT_EQ(may_change_own_skills(*run), c.may) << c.account;
  }
}

}  // namespace
}  // namespace sivo::operator_
