// Worktree isolation on real repositories made with the git program: which tasks get a worktree,
// the worktree itself (locked, on its branch, at HEAD, listed as live), and the cases that skip or
// refuse it.
#include "operator/pipeline_steps/worktree_isolation.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "gitops/gitops.h"
#include "gitops/testing/git_fixture.h"
#include "operator/testing/case_rows.h"

namespace sivo::operator_::pipeline_steps {
namespace {

namespace fs = std::filesystem;
using gitops::testing::run_real_git;
using gitops::testing::write_text;
using nlohmann::json;

TEST(WorktreeDecision, CodeOrChangeWordsDecideWithPathsBlankedAndWholeWords) {
  const testing::Row<const char*, bool> cases[] = {
      {"tests/test_calc.py fails; fix calc.py", true},
      {"fix the login bug", true},
      {"implement the parser", true},
      {"look at /tmp/test_build.txt and summarise it", false},
      // "capital" holds "api" and "tests" holds "test": whole words only.
      {"write a poem about the capital", false},
      {"summarise the latest tests", false},
      {"harden the server overnight", true},
      {"what is the weather", false},
      {"edit src/main.rs to add logging", true},
      // An exact shell command: with a code path it is code work even without a change word; with an
      // output format named it makes a file, whatever code words it holds.
      {"run this exact shell command: cargo test\nin src/lib.rs", true},
      {"run this exact command: openscad -o bracket.stl bracket.scad to build the model", false},
      {"run this exact command: ls -la", false},
  };
  testing::expect_rows(cases, [](const char* task) { return task_wants_worktree(task); });
}

TEST(WorktreeDecision, ModeReadsTheSettingTrimmedAndInAnyCase) {
  MapEnv env;
  EXPECT_EQ(isolation_mode(env), IsolationMode::strict);
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", " Off ");
  EXPECT_EQ(isolation_mode(env), IsolationMode::off);
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "REQUIRED");
  EXPECT_EQ(isolation_mode(env), IsolationMode::required);
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "prefer");
  EXPECT_EQ(isolation_mode(env), IsolationMode::prefer);
}

TEST(WorktreeDecision, PathMentionsTrimQuotesAndClosingPunctuation) {
  EXPECT_EQ(path_mentions("tests/test_calc.py fails; fix `calc.py`."),
            (std::vector<std::string>{"tests/test_calc.py", "calc.py"}));
  EXPECT_EQ(path_mentions("see https://example.com/x.html and (/etc/hosts)"),
            (std::vector<std::string>{"/etc/hosts"}));
}

struct Repo {
  sivo::testing::TempDir dir;
  fs::path repo = dir.path() / "repo";
  fs::path temp = dir.path() / "tmp";
  explicit Repo(bool commit = true) {
    fs::create_directories(repo);
    fs::create_directories(temp);
    run_real_git(repo, {"init", "-q", "-b", "main"});
    write_text(repo / "calc.py", "def add(a, b):\n    return a - b\n");
    if (!commit) return;
    run_real_git(repo, {"add", "-A"});
    run_real_git(repo, {"commit", "-q", "-m", "first"});
  }
  IsolationOutcome prepare(const std::string& task, std::vector<json>* events, const Env& env) const {
    IsolationInputs in{.task = task, .project_dir = repo, .run_id = "3f2a9c1d-77aa-4b3e-9e0f-1234567890ab"};
    return prepare_code_worktree_isolation(in, temp, env,
                                           [events](json e) { events->push_back(std::move(e)); });
  }
};

std::vector<std::string> labels(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("type", "") == "op_thinking") out.push_back(e.value("label", ""));
  return out;
}

TEST(WorktreeSetUp, ACodeTaskGetsALockedWorktreeOfHeadOnItsBranch) {
  Repo r;
  std::vector<json> events;
  MapEnv env;
  IsolationOutcome out = r.prepare("fix calc.py", &events, env);
  ASSERT_TRUE(std::holds_alternative<CodeWorktreeIsolation>(out));
  const auto& iso = std::get<CodeWorktreeIsolation>(out);
  EXPECT_EQ(iso.branch, "sivo/operator/3f2a9c1d77aa");
  EXPECT_EQ(iso.worktree_root.parent_path().filename(), kWorktreesFolderName);
  EXPECT_EQ(iso.repo_root, fs::canonical(r.repo));
  EXPECT_EQ(iso.project_dir, iso.worktree_root);
  EXPECT_TRUE(fs::exists(iso.worktree_root / "calc.py"));
  EXPECT_EQ(iso.base_head, gitops::git_stdout_or_empty(r.repo, {"rev-parse", "HEAD"}));
  EXPECT_TRUE(ActiveWorktrees::instance().contains(iso.worktree_root));
  auto list = gitops::run_git_command(r.repo, {"worktree", "list", "--porcelain"});
  ASSERT_TRUE(list && list->success);
  EXPECT_NE(list->stdout_text.find("branch refs/heads/sivo/operator/3f2a9c1d77aa"), std::string::npos);
  EXPECT_NE(list->stdout_text.find("locked SIVO operator session"), std::string::npos);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "op_workspace_isolation");
  EXPECT_EQ(events[0]["mode"], "git_worktree");
  EXPECT_EQ(events[0]["branch"], iso.branch);

  // A second run with the same id takes the next free name.
  std::vector<json> second;
  IsolationOutcome again = r.prepare("fix calc.py", &second, env);
  ASSERT_TRUE(std::holds_alternative<CodeWorktreeIsolation>(again));
  EXPECT_EQ(std::get<CodeWorktreeIsolation>(again).worktree_root.filename(), "3f2a9c1d77aa-1");
  for (const fs::path& made : {iso.worktree_root, std::get<CodeWorktreeIsolation>(again).worktree_root}) {
    ActiveWorktrees::instance().remove(made);
    run_real_git(r.repo, {"worktree", "remove", "--force", "--force", made.string()});
  }
}

// Untracked interface sources are copied into the worktree and committed as its diff base by the
// set-up's own identity; folders outside the two, files past 2,000,000 bytes and links stay out.
TEST(WorktreeSetUp, UntrackedInterfaceSourcesSeedTheWorktreesBase) {
  Repo r;
  write_text(r.repo / "server/ui/app.js", "export const a = 1;\n");
  write_text(r.repo / "app/src/main.ts", "export const b = 2;\n");
  write_text(r.repo / "server/ui/at_bound.txt", std::string(2'000'000, 'x'));
  write_text(r.repo / "server/ui/past_bound.txt", std::string(2'000'001, 'x'));
  write_text(r.repo / "docs/notes.md", "not interface source\n");
  fs::create_symlink(r.repo / "calc.py", r.repo / "server/ui/link.js");
  std::vector<json> events;
  MapEnv env;
  IsolationOutcome out = r.prepare("fix calc.py", &events, env);
  ASSERT_TRUE(std::holds_alternative<CodeWorktreeIsolation>(out));
  const auto& iso = std::get<CodeWorktreeIsolation>(out);
  struct Case {
    const char* file;
    bool copied;
  };
  for (const Case c : {Case{"server/ui/app.js", true}, Case{"app/src/main.ts", true},
                       Case{"server/ui/at_bound.txt", true}, Case{"server/ui/past_bound.txt", false},
                       Case{"docs/notes.md", false}, Case{"server/ui/link.js", false}})
    EXPECT_EQ(fs::exists(fs::symlink_status(iso.worktree_root / c.file)), c.copied) << c.file;
  EXPECT_NE(iso.base_head, gitops::git_stdout_or_empty(r.repo, {"rev-parse", "HEAD"}));
  const auto seed = run_real_git(iso.worktree_root, {"log", "-1", "--format=%H|%an|%s"});
  EXPECT_EQ(seed.out, iso.base_head + "|sivo-operator|operator: seed untracked UI source as diff baseline\n");
  const auto files = run_real_git(iso.worktree_root, {"show", "--name-only", "--format=", "HEAD"});
  EXPECT_EQ(files.out, "app/src/main.ts\nserver/ui/app.js\nserver/ui/at_bound.txt\n");
  ActiveWorktrees::instance().remove(iso.worktree_root);
  run_real_git(r.repo, {"worktree", "remove", "--force", "--force", iso.worktree_root.string()});
}

TEST(WorktreeSetUp, ARepositoryWithoutCommitsIsSkippedWithANote) {
  Repo r(false);
  std::vector<json> events;
  MapEnv env;
  EXPECT_TRUE(std::holds_alternative<IsolationSkipped>(r.prepare("fix calc.py", &events, env)));
  ASSERT_EQ(labels(events).size(), 1u);
  EXPECT_NE(labels(events)[0].find("has no commits yet"), std::string::npos);
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "required");
  IsolationOutcome required = r.prepare("fix calc.py", &events, env);
  ASSERT_TRUE(std::holds_alternative<std::string>(required));
  EXPECT_NE(std::get<std::string>(required).find("no commits yet"), std::string::npos);
}

TEST(WorktreeSetUp, ATaskNamingOnlyFilesOutsideTheRepositoryIsRefusedOnlyWhenRequired) {
  Repo r;
  const fs::path outside = r.dir.path() / "elsewhere" / "other.py";
  write_text(outside, "x = 1\n");
  std::vector<json> events;
  MapEnv env;
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "required");
  IsolationOutcome required = r.prepare("fix " + outside.string(), &events, env);
  ASSERT_TRUE(std::holds_alternative<std::string>(required));
  EXPECT_EQ(std::get<std::string>(required),
            "worktree isolation is required but this task targets paths outside " +
                fs::canonical(r.repo).string() +
                ". Set SIVO_OPERATOR_WORKTREE_ISOLATION=prefer/off to edit external files.");
  EXPECT_TRUE(events.empty());
  // The default mode and any other edit the files in place with a note.
  for (const char* mode : {"strict", "prefer"}) {
    env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", mode);
    events.clear();
    EXPECT_TRUE(std::holds_alternative<IsolationSkipped>(r.prepare("fix " + outside.string(), &events, env)))
        << mode;
    ASSERT_EQ(labels(events).size(), 1u) << mode;
    EXPECT_EQ(labels(events).back(),
              "Worktree isolation skipped: task targets files outside this repo; editing them directly.");
  }
  // One path inside is enough for a worktree.
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "strict");
  IsolationOutcome mixed =
      r.prepare("fix " + outside.string() + " and " + (r.repo / "calc.py").string(), &events, env);
  ASSERT_TRUE(std::holds_alternative<CodeWorktreeIsolation>(mixed));
  ActiveWorktrees::instance().remove(std::get<CodeWorktreeIsolation>(mixed).worktree_root);
}

TEST(WorktreeSetUp, NoRepositoryOffModeAndNonCodeTasksGiveNoWorktree) {
  sivo::testing::TempDir dir;
  std::vector<json> events;
  MapEnv env;
  IsolationInputs in{.task = "fix calc.py", .project_dir = dir.path(), .run_id = "abc"};
  EXPECT_TRUE(std::holds_alternative<IsolationSkipped>(
      prepare_code_worktree_isolation(in, dir.path(), env, [&](json e) { events.push_back(e); })));
  ASSERT_EQ(labels(events).size(), 1u);
  EXPECT_TRUE(labels(events)[0].starts_with("Worktree isolation skipped: no git root found ("));
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "required");
  auto required = prepare_code_worktree_isolation(in, dir.path(), env, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(required));
  EXPECT_TRUE(std::get<std::string>(required).starts_with("cannot find git root for worktree isolation: "));

  Repo r;
  env.set("SIVO_OPERATOR_WORKTREE_ISOLATION", "off");
  EXPECT_TRUE(std::holds_alternative<IsolationSkipped>(r.prepare("fix calc.py", &events, env)));
  MapEnv plain;
  EXPECT_TRUE(std::holds_alternative<IsolationSkipped>(r.prepare("what does calc do", &events, plain)));
  EXPECT_FALSE(fs::exists(operator_code_worktrees_dir(r.temp)));
}

}  // namespace
}  // namespace sivo::operator_::pipeline_steps
