// The code pipeline's closing steps on real repositories: the worktree's evidence and patch, its
// removal or keeping, the stale-worktree collection, and the pure steps around them (the execute
// outcome's mapping, the code-task plan, the completion contract, the starter breakdown).
#include "operator/entry/code_pipeline.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "gitops/gitops.h"
#include "gitops/testing/git_fixture.h"
#include "operator/entry/code_pipeline_gates.h"
#include "operator/entry/operator_continuity.h"
#include "operator/pipeline_steps/run_plan.h"
#include "operator/testing/scripted_services.h"
#include "operator/text/small_text.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
namespace br = pipeline_steps;
using gitops::testing::run_real_git;
using gitops::testing::write_text;
using nlohmann::json;

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Worktreed {
  sivo::testing::TempDir dir;
  fs::path repo = dir.path() / "repo";
  fs::path temp = dir.path() / "tmp";
  fs::path data = dir.path() / "data";
  br::CodeWorktreeIsolation iso;
  std::vector<json> events;
  explicit Worktreed(const std::string& run_id = "aaaabbbbcccc") {
    fs::create_directories(repo);
    fs::create_directories(temp);
    fs::create_directories(data);
    run_real_git(repo, {"init", "-q", "-b", "main"});
    write_text(repo / "calc.py", "def add(a, b):\n    return a - b\n");
    run_real_git(repo, {"add", "-A"});
    run_real_git(repo, {"commit", "-q", "-m", "first"});
    MapEnv env;
    auto out = br::prepare_code_worktree_isolation(
        {.task = "fix calc.py", .project_dir = repo, .run_id = run_id}, temp, env, {});
    iso = std::get<br::CodeWorktreeIsolation>(out);
  }
  WorktreeEndInputs end(const Env* env) {
    return {.isolation = iso,
            .baseline_status = original_repo_status(repo),
            .task = "fix calc.py",
            .data_dir = data,
            .env = env,
            .clock = SystemClock::instance(),
            .emit = [this](json e) { events.push_back(std::move(e)); }};
  }
  const json* event(const std::string& type) const {
    for (const auto& e : events)
      if (e["type"] == type) return &e;
    return nullptr;
  }
  bool branch_exists() const {
    return !gitops::git_stdout_or_empty(repo, {"rev-parse", "--verify", "-q", iso.branch}).empty();
  }
};

TEST(WorktreeEnd, ADoneRunReportsAPatchThatAppliesAndLeavesNoWorktreeOrBranch) {
  Worktreed w;
  write_text(w.iso.worktree_root / "calc.py", "def add(a, b):\n    return a + b\n");
  write_text(w.iso.worktree_root / "notes.txt", "new file\n");
  write_text(w.iso.worktree_root / ".sivo" / "plan.json", "{}\n");
  const std::string before = read(w.repo / "calc.py");
  MapEnv env;
  PipelineState st{.summary = "fixed",
                   .final_status = "done",
                   .files_changed = {(w.iso.worktree_root / "calc.py").string()}};
  WorktreeEndInputs in = w.end(&env);
  finish_code_worktree(in, st);
  EXPECT_EQ(st.final_status, "done");
  const json* diff = w.event("op_worktree_diff");
  ASSERT_TRUE(diff);
  const std::string evidence = (*diff)["summary"];
  EXPECT_NE(evidence.find("- Changed files:\ncalc.py\nnotes.txt\n"), std::string::npos);
  EXPECT_EQ(evidence.find(".sivo"), std::string::npos);
  const std::string patch = evidence.substr(evidence.find("===FULL PATCH (git apply -p1 <this>)===\n") + 41);
  write_text(w.dir.path() / "run.patch", patch);
  EXPECT_EQ(read(w.repo / "calc.py"), before);
  EXPECT_EQ(run_real_git(w.repo, {"apply", "--check", (w.dir.path() / "run.patch").string()}).exit_code, 0);
  const json* life = w.event("op_worktree_lifecycle");
  ASSERT_TRUE(life);
  EXPECT_EQ((*life)["removed"], true);
  EXPECT_EQ((*life)["reason"], "successful_clean_run");
  EXPECT_FALSE(fs::exists(w.iso.worktree_root));
  EXPECT_FALSE(w.branch_exists());
  EXPECT_FALSE(br::ActiveWorktrees::instance().contains(w.iso.worktree_root));
  // The delta was saved before the worktree went.
  ASSERT_TRUE(fs::exists(worktree_patch_store(w.data)));
  const auto saved = fs::directory_iterator(worktree_patch_store(w.data))->path();
  EXPECT_NE(read(saved).find("+    return a + b"), std::string::npos);
  EXPECT_NE((*life)["note"].get<std::string>().find("child delta preserved at " + saved.string()),
            std::string::npos);
}

// With the strict artifact gate on, a worktree run that made only part of the files it was asked
// for is not honestly done; with it off, only a run that made none of them is held.
TEST(WorktreeEnd, TheHonestyCheckFollowsTheStrictArtifactGate) {
  sivo::testing::TempDir dir;
  const fs::path page = dir.path() / "index.html";
  std::ofstream(page) << "<!doctype html><title>t</title>";
  PipelineState state;
  state.files_changed = {page.string()};
  const std::string task = "make index.html and style.css";
  EXPECT_EQ(worktree_honesty_verdict(task, RequestRead{}, MapEnv{}, state), std::nullopt);
  const std::optional<std::string> strict =
      worktree_honesty_verdict(task, RequestRead{}, MapEnv{{"SIVO_STRICT_ARTIFACT_GATE", "1"}}, state);
  ASSERT_TRUE(strict.has_value());
  EXPECT_NE(strict->find("required output file(s) are still missing (style.css)"), std::string::npos) << *strict;
  state.files_changed = {(dir.path() / "notes.txt").string()};
  EXPECT_NE(worktree_honesty_verdict(task, RequestRead{}, MapEnv{}, state).value_or("").find("were never written"),
            std::string::npos);
}

TEST(WorktreeEnd, EveryEndingRemovesTheWorktreeAndOnlyThePreserveSwitchKeepsIt) {
  MapEnv env;
  {
    Worktreed w("cancelled0001");
    PipelineState st{.summary = "stopped", .final_status = "cancelled"};
    WorktreeEndInputs in = w.end(&env);
    finish_code_worktree(in, st);
    EXPECT_FALSE(fs::exists(w.iso.worktree_root));
    EXPECT_FALSE(w.branch_exists());
  }
  {
    Worktreed w("kept00000001");
    PipelineState st{.summary = "no diff", .final_status = "done"};
    WorktreeEndInputs in = w.end(&env);
    finish_code_worktree(in, st);
    EXPECT_EQ(st.final_status, "error");
    EXPECT_EQ(st.issues.back(),
              "Worktree isolation produced no code diff for a task that required code work.");
    // An ending that is not "done" still takes the worktree and its branch out of the repository.
    EXPECT_EQ((*w.event("op_worktree_lifecycle"))["reason"], "final_status=error");
    EXPECT_EQ((*w.event("op_worktree_lifecycle"))["removed"], true);
    EXPECT_FALSE(fs::exists(w.iso.worktree_root));
    EXPECT_FALSE(w.branch_exists());
  }
  {
    Worktreed w("touched00001");
    write_text(w.iso.worktree_root / "calc.py", "changed\n");
    WorktreeEndInputs in = w.end(&env);
    write_text(w.repo / "stray.txt", "the person's own edit\n");
    PipelineState st{.summary = "fixed", .final_status = "done", .files_changed = {"calc.py"}};
    finish_code_worktree(in, st);
    EXPECT_EQ(st.final_status, "error");
    EXPECT_EQ(st.issues.front(),
              "Original repo changed during isolated Operator run; refusing to call this safe.");
    // The run's change is kept as its patch; the person's own edit stays where it was.
    EXPECT_FALSE(fs::exists(w.iso.worktree_root));
    EXPECT_FALSE(w.branch_exists());
    const auto saved = fs::directory_iterator(worktree_patch_store(w.data))->path();
    EXPECT_NE(read(saved).find("+changed"), std::string::npos);
    EXPECT_TRUE(fs::exists(w.repo / "stray.txt"));
  }
  {
    Worktreed w("preserved001");
    write_text(w.iso.worktree_root / "calc.py", "changed\n");
    MapEnv keep;
    keep.set("SIVO_OPERATOR_PRESERVE_WORKTREE", "TRUE");
    PipelineState st{.summary = "fixed", .final_status = "done", .files_changed = {"calc.py"}};
    WorktreeEndInputs in = w.end(&keep);
    finish_code_worktree(in, st);
    EXPECT_EQ((*w.event("op_worktree_lifecycle"))["reason"], "explicit_preservation_requested");
    EXPECT_TRUE(fs::exists(w.iso.worktree_root));
    run_real_git(w.repo, {"worktree", "remove", "--force", "--force", w.iso.worktree_root.string()});
  }
  MapEnv first;
  first.set("SIVO_OPERATOR_PRESERVE_WORKTREE", "0");
  first.set("SIVO_OPERATOR_PRESERVE_CODE_WORKTREE", "1");
  EXPECT_FALSE(preserve_worktree_switch(first));
}

TEST(WorktreeEnd, TheEvidenceReadingsKeepGitsErrorTextAndListEachName) {
  sivo::testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  write_text(repo / "a.txt", "one\n");
  run_real_git(repo, {"init", "-q", "-b", "main"});
  run_real_git(repo, {"add", "-A"});
  run_real_git(repo, {"commit", "-q", "-m", "one"});
  write_text(repo / "a.txt", "two\n");
  write_text(repo / "new file.txt", "x\n");
  EXPECT_EQ(git_output_text(repo, {"status", "--short"}), "M a.txt\n?? new file.txt");
  const std::string failed = git_output_text(repo, {"diff", "--stat", "no-such-base"});
  EXPECT_TRUE(failed.starts_with("\n")) << failed;
  EXPECT_NE(failed.find("no-such-base"), std::string::npos) << "a failing reading shows git's reason: " << failed;
  EXPECT_EQ(git_nul_list(repo, {"diff", "--name-only", "-z", "HEAD"}), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(git_nul_list(repo, {"ls-files", "--others", "--exclude-standard", "-z"}),
            std::vector<std::string>{"new file.txt"});
  EXPECT_TRUE(git_nul_list(repo, {"diff", "--name-only", "-z", "no-such-base"}).empty());
  EXPECT_TRUE(git_nul_list(dir.path() / "none", {"ls-files", "-z"}).empty());
}

TEST(WorktreeEnd, APatchPastTwoHundredKilobytesIsCut) {
  EXPECT_EQ(evidence_patch_text(" \n\t"), "(no applyable patch)");
  EXPECT_EQ(evidence_patch_text(std::string(200000, 'a')).size(), 200000u);
  const std::string cut = evidence_patch_text(std::string(200001, 'a'));
  EXPECT_NE(cut.find("[PATCH TRUNCATED at 200KB; 200001 bytes total;"), std::string::npos);
}

// The node's clock of the collection: ages are counted back from its time, not this machine's, so a
// collection that read the machine's clock would find every worktree stale.
const ManualClock gc_clock;

void age(const fs::path& p, int64_t secs) {
  const time_t when = static_cast<time_t>(unix_seconds(gc_clock.system_now()) - secs);
  struct utimbuf times {
    when, when
  };
  ::utime(p.c_str(), &times);
}

TEST(StaleWorktrees, OnlyOldUnusedOperatorWorktreesGoAndTheirDeltaIsSavedFirst) {
  Worktreed old("old000000001");
  write_text(old.iso.worktree_root / "calc.py", "unsaved work\n");
  br::ActiveWorktrees::instance().remove(old.iso.worktree_root);
  age(old.iso.worktree_root, 21600);
  // A live run's worktree and a young one stay, however old the first is.
  MapEnv env;
  auto live = std::get<br::CodeWorktreeIsolation>(br::prepare_code_worktree_isolation(
      {.task = "fix calc.py", .project_dir = old.repo, .run_id = "live00000001"}, old.temp, env, {}));
  age(live.worktree_root, 90000);
  auto young = std::get<br::CodeWorktreeIsolation>(br::prepare_code_worktree_isolation(
      {.task = "fix calc.py", .project_dir = old.repo, .run_id = "young0000001"}, old.temp, env, {}));
  br::ActiveWorktrees::instance().remove(young.worktree_root);
  age(young.worktree_root, 21540);
  const fs::path leftover = br::operator_code_worktrees_dir(old.temp) / "leftover";
  fs::create_directories(leftover);
  age(leftover, 30000);
  const fs::path target = old.dir.path() / "target";
  fs::create_directories(target);
  fs::create_symlink(target, br::operator_code_worktrees_dir(old.temp) / "link");
  std::vector<json> events;
  collect_stale_worktrees(
      old.repo, old.temp, old.data, [&](json e) { events.push_back(e); }, gc_clock);
  EXPECT_FALSE(fs::exists(old.iso.worktree_root));
  EXPECT_TRUE(fs::exists(live.worktree_root));
  EXPECT_TRUE(fs::exists(young.worktree_root));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::is_symlink(br::operator_code_worktrees_dir(old.temp) / "link"));
  EXPECT_TRUE(fs::exists(target));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "op_worktree_gc");
  EXPECT_EQ(events[0]["max_age_seconds"], 21600);
  const std::string summary = events[0]["summary"];
  EXPECT_NE(summary.find("saved the delta of stale operator worktree " + old.iso.worktree_root.string()),
            std::string::npos);
  EXPECT_NE(summary.find("removed stale operator worktree " + old.iso.worktree_root.string()),
            std::string::npos);
  EXPECT_NE(summary.find("removed stale operator worktree directory " + leftover.string()),
            std::string::npos);
  const auto saved = fs::directory_iterator(worktree_patch_store(old.data))->path();
  EXPECT_NE(read(saved).find("+unsaved work"), std::string::npos);

  // Nothing to collect, nothing said; a folder outside any repository is left alone.
  events.clear();
  collect_stale_worktrees(
      old.repo, old.temp, old.data, [&](json e) { events.push_back(e); }, gc_clock);
  EXPECT_TRUE(events.empty());
  br::ActiveWorktrees::instance().remove(live.worktree_root);
  sivo::testing::TempDir plain;
  collect_stale_worktrees(
      plain.path(), old.temp, old.data, [&](json e) { events.push_back(e); }, gc_clock);
  EXPECT_TRUE(events.empty());
}

TEST(CodePipelineSteps, ExecuteOutcomesBecomeTheRunsStatus) {
  struct Case {
    ExecuteResult result;
    std::string status;
    std::string issue;
  };
  const Case cases[] = {
      {{ExecuteEnd::completed, "fixed add"}, "done", ""},
      {{ExecuteEnd::failed, "Agent stuck during execution"},
       "error",
       "Execute phase error: Agent stuck during execution"},
      {{ExecuteEnd::timed_out, ""}, "timeout", "Timed out during execution."},
      {{ExecuteEnd::cancelled, "status: cancelled (iteration 2)"}, "cancelled", ""},
      {{ExecuteEnd::finished_early, "tests green"}, "done", ""},
      {{ExecuteEnd::completed, "Operator paused at step 2"},
       "paused",
       "Operator paused before the requested work was complete."},
      {{ExecuteEnd::completed, "operator paused at step 2"}, "done", ""},
  };
  for (const auto& c : cases) {
    PipelineState st;
    map_execute_outcome(c.result, st);
    EXPECT_EQ(st.final_status, c.status) << c.result.text;
    EXPECT_EQ(st.issues.empty() ? std::string() : st.issues.back(), c.issue) << c.result.text;
  }
}

TEST(CodePipelineSteps, TheCodePlanNamesTheProjectsTestsAndTheHooksAreNineteen) {
  EXPECT_EQ(br::plan_steps(code_task_plan(std::string("python -m pytest -q"))).size(), 3u);
  EXPECT_NE(code_task_plan(std::string("python -m pytest -q")).find("(python -m pytest -q)"),
            std::string::npos);
  EXPECT_EQ(br::plan_steps(code_task_plan(std::nullopt)).size(), 1u);
  const auto hooks = dangerous_command_hooks();
  ASSERT_EQ(hooks.size(), 19u);
  EXPECT_EQ(
      hooks[13].message,
      "BLOCKED: dangerous command pattern detected ('mv / '). This command could cause irreversible damage.");
  EXPECT_FALSE(skill_import_question("integrate the new skill", false));
  EXPECT_TRUE(skill_import_question("integrate the new skill", true));
  EXPECT_FALSE(skill_import_question("integrate the skill from https://example.com/x", true));
  EXPECT_FALSE(skill_import_question("integrate the skill (https://example.com/x).", true));
  // An address is a word that begins with the scheme; a scheme inside a word is not one.
  EXPECT_TRUE(skill_import_question("integrate the skill seehttps://example.com/x", true));
  EXPECT_FALSE(skill_import_question("SELF-FIX EXECUTION MODE integrate the skill", true));
}

// Only a run that stopped inside its execute phase with a plan resumes that plan; a checkpoint past
// research, or one without a plan, gives the code plan.
TEST(CodePipelineSteps, OnlyACheckpointInsideTheExecutePhaseWithAPlanResumesThatPlan) {
  const std::string saved = "- [x] Read calc.py.\n- [ ] Fix add.";
  const std::string code = code_task_plan(std::string("pytest"));
  struct Case {
    std::optional<ResumedRun> resumed;
    std::string plan;
    bool is_resumed;
  } cases[] = {
      {std::nullopt, code, false},
      {ResumedRun{.phase = "execute", .findings = "f", .plan = saved}, saved, true},
      {ResumedRun{.phase = "execute", .findings = "f", .plan = "  \n "}, code, false},
      {ResumedRun{.phase = "plan", .findings = "f", .plan = saved}, code, false},
      {ResumedRun{.phase = "research", .findings = "f", .plan = saved}, code, false},
  };
  for (const auto& c : cases) {
    const CodePlanChoice chosen = choose_code_plan(c.resumed, std::string("pytest"));
    EXPECT_EQ(chosen.text, c.plan) << (c.resumed ? c.resumed->phase : "fresh");
    EXPECT_EQ(chosen.resumed, c.is_resumed);
  }
  // The saved marks survive as the checklist's own.
  const auto items = parse_todo_checklist(saved);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].done);
  EXPECT_FALSE(items[1].done);
}

// A request that asks for a plan is planned by the model, unless the run resumes a plan it saved
// inside its execute phase; a run past research alone is still planned.
TEST(CodePipelineSteps, ARequestThatAsksForAPlanIsPlannedByTheModelUnlessASavedPlanResumes) {
  const std::string saved = "- [x] Read calc.py.\n- [ ] Fix add.";
  const struct {
    std::optional<ResumedRun> resumed;
    bool model;
    std::string plan;
  } cases[] = {
      {std::nullopt, true, ""},
      {ResumedRun{.phase = "plan", .findings = "f"}, true, ""},
      {ResumedRun{.phase = "execute", .findings = "f", .plan = saved}, false, saved},
  };
  for (const auto& c : cases) {
    const CodePlanChoice chosen = choose_code_plan(c.resumed, std::string("pytest"), {.asks_for_plan = true});
    EXPECT_EQ(chosen.from_model, c.model) << (c.resumed ? c.resumed->phase : "fresh");
    EXPECT_EQ(chosen.text, c.plan);
  }
  EXPECT_FALSE(choose_code_plan(std::nullopt, std::string("pytest")).from_model);
}

// A run that is no code task is planned by the model unless it changes one file a little (the
// single-file edit plan); asking for a plan changes nothing there, and a plan saved inside the
// execute phase still resumes.
TEST(CodePipelineSteps, ARunThatIsNoCodeTaskIsPlannedByTheModelUnlessItMakesASmallEdit) {
  const std::string saved = "- [x] Outline.\n- [ ] Write.";
  const struct {
    PlanChoiceFacts facts;
    std::optional<ResumedRun> resumed;
    bool model;
    std::string plan;
  } cases[] = {
      {{.code_task = false}, std::nullopt, true, ""},
      {{.code_task = false, .asks_for_plan = true}, std::nullopt, true, ""},
      {{.code_task = false, .small_file_change = true}, std::nullopt, false, std::string(kSingleFileEditPlan)},
      {{.code_task = false}, ResumedRun{.phase = "execute", .findings = "f", .plan = saved}, false, saved},
      {{.code_task = false}, ResumedRun{.phase = "plan", .findings = "f"}, true, ""},
      // A code task keeps its code plan, a small change or not.
      {{.code_task = true, .small_file_change = true}, std::nullopt, false, code_task_plan(std::string("pytest"))},
  };
  for (const auto& c : cases) {
    const CodePlanChoice chosen = choose_code_plan(c.resumed, std::string("pytest"), c.facts);
    EXPECT_EQ(chosen.from_model, c.model) << c.plan;
    EXPECT_EQ(chosen.text, c.plan);
  }
}

// The deliverables that need no repository research get a fixed hint in its place, the first kind
// that applies deciding; any other run researches.
TEST(CodePipelineSteps, KindsThatNeedNoResearchTakeTheirFixedHint) {
  const struct {
    PhaseHintFacts facts;
    const char* label;  // nullptr: research runs
    const char* findings_start;
  } cases[] = {
      {{.makes_deliverable = true, .clean_build_loop = true, .creative_build = true},
       "Standalone artifact fast path - skipping spec/research/plan and authoring the complete file first.",
       "Standalone artifact fast path: skip Sivora codebase research."},
      {{.makes_deliverable = true, .creative_build = true},
       "Creative artifact build - skipping repo research and routing straight to the workbench studios.",
       "Creative artifact build: skip Sivora codebase research."},
      {{.makes_deliverable = true},
       "Standalone artifact build - skipping repo research and authoring the deliverable directly.",
       "Standalone artifact build: skip Sivora codebase research."},
      {{.clean_build_loop = true, .creative_build = true}, nullptr, ""},
  };
  for (const auto& c : cases) {
    const std::optional<PhaseHint> hint = research_phase_hint(c.facts);
    if (!c.label) {
      EXPECT_FALSE(hint) << hint->label;
      continue;
    }
    ASSERT_TRUE(hint) << c.label;
    EXPECT_EQ(hint->label, c.label);
    EXPECT_TRUE(hint->findings.starts_with(c.findings_start)) << hint->findings;
  }
}

// Only a request that makes no page goes from the page builders to the pipeline: named outputs none
// of which is a page, or a read that says a document, a program or a service, and no words of a
// web page.
TEST(CodePipelineSteps, OnlyARequestThatMakesNoPageLeavesThePageBuilders) {
  const auto read_making = [](std::string makes) {
    RequestRead read;
    read.makes = std::move(makes);
    return read;
  };
  const struct {
    std::vector<std::string> named;
    std::string makes;
    bool no_page;
    std::string request = "Write what was asked into the named files.";
  } cases[] = {
      {{"notes.md"}, "", true},
      {{"styles.css", "app.js"}, "", false, "Make a landing page for my bakery with styles.css and app.js"},
      {{}, "document", false, "Write the copy of my website's home page"},
      {{"note1.txt", "note2.txt"}, "document", true},
      {{"report.md", "index.html"}, "document", false},
      {{"/tmp/x/site.HTM"}, "", false},
      {{}, "document", true},
      {{}, "program", true},
      {{}, "service", true},
      {{}, "drive_this_computer", false},
      {{"logo.png"}, "drive_this_computer", false},
      {{}, "", false},
      {{}, "words", false},
      {{}, "web_page", false},
      {{"plan.md"}, "game", false},
      {{"logo.png"}, "image", false},
      {{"clip.mp4"}, "video", false},
      {{"chair.glb"}, "three_d_model", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(makes_no_page(c.request, c.named, read_making(c.makes)), c.no_page)
        << c.makes << " " << (c.named.empty() ? std::string("-") : c.named.front());
}

TEST(CodePipelineSteps, AHookRefusesOnlyTheCommandsOfItsToolThatHoldItsPattern) {
  const auto hooks = dangerous_command_hooks();
  struct Case {
    std::string tool;
    nlohmann::json args;
    std::optional<std::string> pattern;  // the hook that refuses, none: the call runs
  };
  const Case cases[] = {
      {"bash", {{"command", "sudo shutdown -h now"}}, "shutdown"},
      {"bash", {{"command", "cd /tmp && rm -rf /*"}}, "rm -rf /"},  // the first hook in order wins
      {"bash", {{"command", "rm -rf ~/junk"}}, "rm -rf ~"},
      {"bash", {{"command", "mv /opt x"}}, std::nullopt},  // "mv / " needs its blank
      {"bash", {{"command", "python3 -m pytest -q"}}, std::nullopt},
      {"read_file", {{"command", "reboot"}}, std::nullopt},  // another tool's arguments
      {"bash", {{"cmd", "reboot"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto refused = hook_refusal(hooks, c.tool, c.args);
    if (!c.pattern) {
      EXPECT_FALSE(refused) << c.args.dump();
      continue;
    }
    ASSERT_TRUE(refused) << c.args.dump();
    EXPECT_EQ(*refused, "BLOCKED: dangerous command pattern detected ('" + *c.pattern +
                            "'). This command could cause irreversible damage.");
  }
  EXPECT_FALSE(hook_refusal({}, "bash", {{"command", "reboot"}}));
}

// Hooks other than the run's shell patterns: one for every tool, one that only asks, and those that
// replace a result after the call ran.
TEST(CodePipelineSteps, HooksForEveryToolAskingHooksAndResultHooks) {
  const std::vector<ToolHook> hooks = {
      {.kind = "ask", .message = "look twice", .tool = "*"},
      {.kind = "block", .message = "no writes here", .tool = "write_file"},
      {.kind = "block", .message = "no shell at all", .tool = "*", .pattern = "sudo"},
      {.kind = "block", .message = "result withheld", .tool = "read_file", .phase = "post"},
      {.kind = "ask", .message = "check the result", .tool = "*", .phase = "post"},
  };
  // A tool that is not the shell is denied by the first blocking hook that matches it.
  EXPECT_EQ(hook_refusal(hooks, "write_file", {{"path", "a.txt"}}), "no writes here");
  EXPECT_EQ(hook_refusal(hooks, "edit_file", {{"path", "a.txt"}}), "no shell at all");
  // The shell only by a pattern its command holds; an asking hook never denies.
  EXPECT_EQ(hook_refusal(hooks, "bash", {{"command", "sudo ls"}}), "no shell at all");
  EXPECT_FALSE(hook_refusal(hooks, "bash", {{"command", "ls"}}));
  EXPECT_FALSE(hook_refusal({hooks[0]}, "write_file", {{"path", "a.txt"}}));
  // After the call: only "post" hooks, and an asking one leaves the result as it is.
  EXPECT_EQ(post_hook_result(hooks, "read_file"), "result withheld");
  EXPECT_FALSE(post_hook_result(hooks, "write_file"));
  EXPECT_FALSE(post_hook_result(dangerous_command_hooks(), "bash"));
}

// The cargo gate at the close: which runs it checks, and what each cargo outcome does to the run.
// The cargo door is a stand-in that records what it is handed and answers as cargo did.
TEST(CodePipelineSteps, TheCargoGateChecksACheckpointedRustRunAndKeepsItsWorkOnAFailure) {
  server::AppState state{server::AppStateInit{}};
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool checkpointed;
    CargoCheckRun cargo;
    bool runs;                   // cargo is asked
    std::string label;           // the gate's last label ("" when it says nothing)
    std::string status;          // the run's status after the gate
    bool failure_block = false;  // the summary gains the repair block
  };
  const std::string could_not =
      "⚠ Final cargo check could not run (environment issue, not a compile error) - keeping the "
      "model-verified result instead of falsely downgrading to error.";
  const Case cases[] = {
      {"no Rust source", {"/w/calc.py"}, true, {.ran = true, .exit_code = 101}, false, "", "done"},
      {"no checkpoint", {"/w/src/lib.rs"}, false, {.ran = true, .exit_code = 101}, false, "", "done"},
      {"clean",
       {"/w/a.md", "/w/src/lib.rs"},
       true,
       {.ran = true, .exit_code = 0},
       true,
       "✓ Final cargo check passed - changes are safe to ship.",
       "done"},
      {"cannot start",
       {"/w/src/lib.rs"},
       true,
       {.ran = false, .output = "cargo is not on PATH"},
       true,
       could_not,
       "done"},
      {"a lock",
       {"/w/src/lib.rs"},
       true,
       {.ran = true,
        .exit_code = 101,
        .output = "Blocking waiting for file lock",
        .environment_failure = true},
       true,
       could_not,
       "done"},
      {"a compile error",
       {"/w/src/lib.rs", "/w/src/main.rs"},
       true,
       {.ran = true, .exit_code = 101, .output = "src/lib.rs:1:20: error[E0308]: mismatched types"},
       true,
       "⚠ Final cargo check failed - preserving the worktree diff and step commits for repair instead of "
       "reverting.",
       "error",
       true},
  };
  for (const auto& c : cases) {
    OperatorServices services;
    std::vector<std::string> asked;
    std::optional<fs::path> repo_seen;
    auto checks = std::make_shared<testing::ScriptedCodeChecks>();
    services.code_checks = checks;
    checks->cargo = [&](const std::vector<std::string>& rs, const std::optional<fs::path>& repo) {
      asked = rs;
      repo_seen = repo;
      return c.cargo;
    };
    checks->step_patch = [](const fs::path& root, const std::string& base) {
      return "commit of " + root.string() + " after " + base;
    };
    br::CodeWorktreeIsolation iso;
    iso.repo_root = "/person/repo";
    iso.worktree_root = "/tmp/wt";
    iso.base_head = "abc";
    std::vector<json> events;
    PipelineState st{
        .summary = "fixed", .final_status = "done", .files_changed = c.files, .checkpointed = c.checkpointed};
    sivo::testing::run_awaitable(final_cargo_gate(
        services, std::optional(iso), [&](json e) { events.push_back(std::move(e)); }, st));
    EXPECT_EQ(!asked.empty(), c.runs) << c.name;
    if (c.runs) {
      std::vector<std::string> rs;
      for (const auto& f : c.files)
        if (f.ends_with(".rs")) rs.push_back(f);
      EXPECT_EQ(asked, rs) << c.name;
      EXPECT_EQ(repo_seen, fs::path("/person/repo")) << c.name;
    }
    EXPECT_EQ(events.empty() ? std::string() : events.back().value("label", ""), c.label) << c.name;
    EXPECT_EQ(st.final_status, c.status) << c.name;
    if (c.failure_block) {
      EXPECT_NE(
          st.summary.find("fixed\n\n⚠ FINAL VERIFY FAILED: The operator's changes did not pass the final "
                          "cargo check. The work was NOT reverted;"),
          std::string::npos)
          << st.summary;
      EXPECT_TRUE(st.summary.ends_with("Latest step patch for repair:\ncommit of /tmp/wt after abc"))
          << st.summary;
      EXPECT_EQ(st.issues,
                std::vector<std::string>{"Final cargo check failed; preserved worktree changes instead of "
                                         "reverting."});
    } else {
      EXPECT_EQ(st.summary, "fixed") << c.name;
      EXPECT_TRUE(st.issues.empty()) << c.name;
    }
  }
}

TEST(CodePipelineSteps, TheRunsLessonAndSessionLineCarryItsIssuesReportAndFiles) {
  const std::string long_issue = "tests   fail " + std::string(200, 'x');
  const std::string lesson = failure_lesson_text("fix  calc.py", {"one", long_issue, "three", "four"});
  EXPECT_EQ(lesson,
            "Task 'fix calc.py' hit these issues: one | tests fail " + std::string(146, 'x') +
                "... | three. Verify assumptions earlier and pick a different path before repeating the "
                "same attempt.");
  EXPECT_EQ(
      session_learning_line("fix calc.py", 2, "add\nnow adds", {"a", "b", "c", "d", "e", "f"}, 4, 12),
      "Session learning [complexity=2] for task 'fix calc.py': add now adds | changed: a, b, c, d, e | 4 "
      "iterations in 12s.");
  EXPECT_NE(session_learning_line("q", 1, "r", {}, 1, 0).find("| no files changed |"), std::string::npos);
  RequestRead read;
  EXPECT_EQ(learning_complexity(read), 2);
  read.how_much = "small";
  EXPECT_EQ(learning_complexity(read), 1);
  read.how_much = "feature";
  EXPECT_EQ(learning_complexity(read), 2);
  read.how_much = "whole_project";
  EXPECT_EQ(learning_complexity(read), 5);
}

TEST(CodePipelineSteps, NamedOutputsMustBeFilesWithContentAndHoldTheDemandedText) {
  sivo::testing::TempDir dir;
  dir.write("greet.py", "def greet():\n    return 'Hello, Sivo'\n");
  dir.write("empty.txt", "");
  dir.write("greet.bin", "Hello, Sivo\xff\xfe");
  fs::create_directories(dir.path() / "folder.py");
  const fs::path greet = dir.path() / "greet.py", empty = dir.path() / "empty.txt",
                 folder = dir.path() / "folder.py", missing = dir.path() / "missing.py";
  struct Case {
    std::string task;
    std::vector<fs::path> outputs;
    std::string issue;  // "" when the run stays done
    std::vector<std::string> pages = {};
  };
  const Case cases[] = {
      {"make greet return the exact text 'Hello, Sivo'", {greet, missing}, ""},
      {"write pages 1 to 2", {}, "Task incomplete: invalid output artifact(s): " + empty.string() + " is empty.",
       {greet.string(), empty.string(), missing.string()}},
      {"write pages 1 to 2 and folder.py",
       {folder},
       "Task incomplete: invalid output artifact(s): " + empty.string() + " is empty | " + folder.string() +
           " is not a file.",
       {empty.string()}},
      {"make greet return the exact text 'Hello, World'",
       {greet},
       "Task incomplete: required literal text missing from outputs: Hello, World."},
      {"fix greet.py and folder.py",
       {greet, folder},
       "Task incomplete: invalid output artifact(s): " + folder.string() + " is not a file."},
      {"fill in empty.txt",
       {empty},
       "Task incomplete: invalid output artifact(s): " + empty.string() + " is empty."},
      {"create an empty file empty.txt", {empty}, ""},
      {"the exact text 'x' with no named output", {}, ""},
      {"write the exact text 'Hello, Sivo' into greet.bin",
       {dir.path() / "greet.bin"},
       "Task incomplete: required literal text missing from outputs: Hello, Sivo."},
  };
  for (const auto& c : cases) {
    PipelineState st{.summary = "ok", .final_status = "done"};
    check_named_outputs(c.task, c.outputs, st, c.pages);
    EXPECT_EQ(st.final_status, c.issue.empty() ? "done" : "error") << c.task;
    EXPECT_EQ(st.issues.empty() ? std::string() : st.issues.back(), c.issue) << c.task;
  }
  br::CodeWorktreeIsolation iso;
  iso.original_project_dir = "/home/p/repo/app";
  iso.project_dir = "/tmp/wt/app";
  EXPECT_EQ(output_in_workspace("/home/p/repo/app/src/a.py", "/tmp/wt/app", iso),
            fs::path("/tmp/wt/app/src/a.py"));
  EXPECT_EQ(output_in_workspace("/home/p/other.py", "/tmp/wt/app", iso), fs::path("/home/p/other.py"));
  EXPECT_EQ(output_in_workspace("calc.py", "/tmp/wt/app", iso), fs::path("/tmp/wt/app/calc.py"));
  EXPECT_EQ(output_in_workspace("/home/p/repo/app/a.py", "/home/p/repo/app", std::nullopt),
            fs::path("/home/p/repo/app/a.py"));
}

TEST(CodePipelineSteps, AnEmptyPassIsRetriedWhenFilesWereAskedForOrOutputsAreEdited) {
  using std::chrono::hours;
  struct Case {
    const char* task;
    bool edits;
    std::vector<std::string> changed;
    bool drives;
    std::chrono::steady_clock::duration age;
    bool due;
  };
  const Case cases[] = {
      {"write hello.py that prints hi", false, {}, false, hours(1), true},
      {"Add a test for add", false, {}, false, hours(1), true},
      {"tests/test_calc.py fails; fix calc.py", true, {}, false, hours(1), true},  // edits what exists
      {"tests/test_calc.py fails; fix calc.py", false, {}, false, hours(1), false},
      {"write hello.py", false, {"/w/hello.py"}, false, hours(1), false},
      {"write hello.py", false, {}, true, hours(1), false},
      {"write hello.py", false, {}, false, hours(24 * 31), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(empty_output_retry_due(c.task, c.edits, c.changed, c.drives, c.age), c.due) << c.task;
}

TEST(CodePipelineSteps, TheGatesFailuresAreReadAgainstTheBeforePicture) {
  EXPECT_EQ(gate_failures_against_before({"test_add"}, {"test_add"}),
            "Already failing before the change, and still failing: test_add.");
  EXPECT_EQ(gate_failures_against_before({}, {"test_sub", "test_mul"}),
            "Failing since the change (they passed or did not run before it): test_mul, test_sub.");
  EXPECT_EQ(gate_failures_against_before({"test_add", "test_div"}, {"test_add", "test_sub"}),
            "Failing since the change: test_sub; already failing before it: test_add.");
}

TEST(CodePipelineSteps, TheRunCardShowsTheDeliveredFilesAndTheReportsChecks) {
  EXPECT_FALSE(run_card_event("error", {}, std::nullopt));
  const auto plain = run_card_event("done", {"/w/calc.py"}, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["type"], "op_run_card");
  EXPECT_EQ((*plain)["files"], json::array({"calc.py"}));
  EXPECT_EQ((*plain)["checks"][0]["outcome"], "not_confirmed");
  const json report = {
      {"verification", json::array({{{"label", "pytest"}, {"ok", true}, {"detail", "1 passed"}},
                                    {{"label", "`lint`"}, {"ok", false}, {"detail", "2 warnings"}}})}};
  const auto checked = run_card_event("done", {"/w/calc.py"}, report);
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["checks"].size(), 2u);
  EXPECT_EQ((*checked)["checks"][0],
            (json{{"label", "pytest"}, {"outcome", "passed"}, {"detail", "1 passed"}}));
  EXPECT_EQ((*checked)["checks"][1]["label"], "lint");
  EXPECT_EQ((*checked)["checks"][1]["outcome"], "failed");
  EXPECT_NE((*checked)["card"].get<std::string>().find("files: calc.py\nchecks:\n  [ok] pytest - 1 passed"),
            std::string::npos)
      << (*checked)["card"];
}

TEST(CodePipelineSteps, APageCheckThatCouldNotRunIsNotConfirmedOnTheRunCard) {
  std::vector<verify::SiteFinalizeRecord> records(2);
  records[0].kind = std::string(verify::kPageCheck);
  records[0].ran = true;
  records[1].kind = std::string(verify::kBrowserCheck);
  const auto card = run_card_event("done", {"/w/site/index.html"}, std::nullopt, records);
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["checks"],
            json::array({{{"label", "browser check"}, {"outcome", "not_confirmed"}, {"detail", ""}}}));
  EXPECT_EQ((*card)["card"], "files: index.html\nchecks:\n  [?] browser check");
  // Only checks that gave a verdict: the card falls back to the delivered file.
  records.pop_back();
  EXPECT_EQ((*run_card_event("done", {"/w/site/index.html"}, std::nullopt, records))["checks"][0]["label"],
            "index.html");
}

// The closing card reads the checks that could not run on what the run delivered as it stands:
// one of a delivered page is kept; one of a page rewritten since, of a file the run did not deliver,
// or a check that ran is not.
TEST(CodePipelineSteps, OnlyAnUnranCheckOfADeliveredFileAsItStandsReachesTheCard) {
  sivo::testing::TempDir dir;
  const fs::path game = dir.write("game.html", "<canvas></canvas>");
  const fs::path other = dir.write("other.html", "<p>draft</p>");
  verify::SiteFinalizeStore store;
  const uint64_t task = verify::site_finalize_task_key("run-1");
  store.record(task, verify::kPlayTest, game, false);
  store.record(task, verify::kPageCheck, game, true);
  store.record(task, verify::kBrowserCheck, other, false);
  const std::vector<std::string> delivered{game.string()};
  std::vector<verify::SiteFinalizeRecord> kept =
      unran_checks_of_delivered_files(store.records_for_task(task), delivered);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].kind, verify::kPlayTest);
  EXPECT_EQ((*run_card_event("partial", delivered, std::nullopt, kept))["card"],
            "files: game.html\nchecks:\n  [?] play-test");
  // The page rewritten after its play-test could not run: that record is of another page.
  std::ofstream(game, std::ios::app) << "<script>start()</script>";
  EXPECT_TRUE(unran_checks_of_delivered_files(store.records_for_task(task), delivered).empty());
}

TEST(CodePipelineSteps, TheCompletionContractReadsTheBuildFolderAndNeverFillsAMissingFile) {
  sivo::testing::TempDir dir;
  dir.write("tests/test_calc.py", "x\n");
  PipelineState st{.summary = "fixed", .final_status = "done", .files_changed = {"/elsewhere/calc.py"}};
  EXPECT_TRUE(apply_completion_contract("tests/test_calc.py fails; fix calc.py", dir.path(), st, {}).empty());
  EXPECT_EQ(st.final_status, "done");
  const auto missing = apply_completion_contract("write report.txt and fix calc.py", dir.path(), st, {});
  EXPECT_EQ(missing, (std::vector<std::string>{"report.txt"}));
  EXPECT_EQ(st.final_status, "incomplete");
  EXPECT_FALSE(fs::exists(dir.path() / "report.txt"));
  PipelineState failed{.final_status = "error"};
  EXPECT_TRUE(apply_completion_contract("write report.txt", dir.path(), failed, {}).empty());
}

// The facts of a request naming the files at these paths, stamped as they are now.
DispatchFacts named(const std::vector<fs::path>& paths, std::optional<uint32_t> range = std::nullopt) {
  DispatchFacts facts;
  for (const auto& path : paths) {
    facts.named_outputs.push_back(path.string());
    facts.output_snapshots[path.string()] = file_change_stamp(path);
  }
  facts.named_range_count = range;
  return facts;
}

// A fix request names files the project already has (its evidence among them): they are no
// count of outputs, unchanged or not. A named file the project did not have must exist at the end.
TEST(CodePipelineSteps, OnlyTheNamedFilesTheRunMustMakeAreCounted) {
  sivo::testing::TempDir dir;
  dir.write("calc.py", "def add(a, b):\n    return a + b\n");
  dir.write("tests/test_calc.py", "x\n");
  const fs::path calc = dir.path() / "calc.py", test = dir.path() / "tests/test_calc.py",
                 extra = dir.path() / "tests/test_more.py";
  {
    PipelineState st{.final_status = "done", .files_changed = {calc.string()}};
    check_output_counts(named({test, calc}), {test, calc}, st);
    EXPECT_EQ(st.final_status, "done");
    EXPECT_TRUE(st.issues.empty());
  }
  const DispatchFacts with_new = named({test, calc, extra});
  {
    PipelineState st{.final_status = "done", .files_changed = {calc.string()}};
    check_output_counts(with_new, {test, calc, extra}, st);
    EXPECT_EQ(st.final_status, "error");
    EXPECT_EQ(st.issues, std::vector<std::string>{"Task incomplete: expected 1 named output(s), found 0."});
  }
  dir.write("tests/test_more.py", "def test_more():\n    pass\n");
  {
    PipelineState st{.final_status = "done", .files_changed = {calc.string(), extra.string()}};
    check_output_counts(with_new, {test, calc, extra}, st);
    EXPECT_EQ(st.final_status, "done");
  }
  {
    PipelineState st{.final_status = "done", .files_changed = {"a.md", "b.md"}};
    check_output_counts(named({}, 3), {}, st);
    EXPECT_EQ(st.issues, std::vector<std::string>{"Task incomplete: expected 3 item(s), found 2."});
    EXPECT_EQ(st.final_status, "error");
  }
}

// The pages of a named range are counted on disk, not by the files the run says it changed: two of
// three pages falls short whatever else was written, and each page found is a changed file.
TEST(CodePipelineSteps, ThePagesOfANamedRangeAreCountedOnDisk) {
  sivo::testing::TempDir dir;
  const std::string one = dir.write("page1.md", "page1.md").string();
  const std::string two = dir.write("page2.md", "page2.md").string();
  const std::string three = (dir.path() / "page3.md").string();
  DispatchFacts facts = named({}, 3);
  facts.page_list = std::vector<std::string>{one, two, three};
  PipelineState st{.final_status = "done", .files_changed = {"notes.txt", "other.txt", "more.txt"}};
  check_output_counts(facts, {}, st);
  EXPECT_EQ(st.issues, std::vector<std::string>{"Task incomplete: expected 3 item(s), found 2."});
  EXPECT_EQ(st.final_status, "error");
  EXPECT_EQ(st.files_changed, (std::vector<std::string>{"notes.txt", "other.txt", "more.txt", one, two}));
  dir.write("page3.md", "page3.md");
  PipelineState all{.final_status = "done"};
  check_output_counts(facts, {}, all);
  EXPECT_EQ(all.final_status, "done");
  EXPECT_EQ(all.files_changed.size(), 3u);
}

TEST(CodePipelineSteps, TheHandOverPointsAtTheLastOpenedAddressUnlessTheTextNamesIt) {
  struct Case {
    const char* text;
    std::vector<std::string> visited;
    const char* handed;
  };
  const Case cases[] = {
      {"Fixed calc.py.", {}, "Fixed calc.py."},
      {"Fixed calc.py.", {"http://a.test/1", "http://a.test/2"}, "Open: http://a.test/2\n\nFixed calc.py."},
      {"See http://a.test/2 for the page.",
       {"http://a.test/1", "http://a.test/2"},
       "See http://a.test/2 for the page."},
      {"", {"http://a.test/1"}, "Open: http://a.test/1\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_open_line(c.text, c.visited), c.handed) << c.text;
}

TEST(CodePipelineSteps, TheStarterBreakdownIsReadWithItsLimitsAndMasksAKey) {
  auto b = read_starter_breakdown(
      R"({"understood":"fix add","plan":["a","b","c","d","e","f","g","h","i","j"],"expected_features":["Reset...","Score."],"pages":"index.html"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->plan.size(), 8u);
  EXPECT_EQ(b->expected_features, (std::vector<std::string>{"Reset", "Score"}));
  EXPECT_TRUE(b->pages.empty());
  EXPECT_FALSE(read_starter_breakdown(R"({"understood":"","plan":[],"expected_features":["x"]})"));
  EXPECT_FALSE(read_starter_breakdown("not json at all"));
  const json body = starter_breakdown_body("m", "use key sk-abcdefghijklmnopqrstuvwxyz012345 to fix calc.py");
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>().find("sk-abcdefghijklmnopqrstuvwxyz012345"),
            std::string::npos);
  EXPECT_EQ(body["tool_choice"], "none");

  struct Starter final : StarterPorts {
    std::vector<json> events;
    boost::asio::awaitable<Result<json>> call_model(json) override {
      co_return json{
          {"message",
           {{"content",
             R"({"understood":"make a game","plan":["draw"],"expected_features":["click to flip."]})"}}}};
    }
    void emit(json e) override { events.push_back(std::move(e)); }
  } starter;
  const std::vector<json>& events = starter.events;
  StarterStores stores(kStarterRequestsKept);
  auto shown = sivo::testing::run_awaitable(run_starter_breakdown(
      {"  Make a Game  key sk-abcdefghijklmnopqrstuvwxyz012345", "Make a Game", "m", true, &stores, 3},
      starter));
  ASSERT_TRUE(shown);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "op_starter_breakdown");
  EXPECT_EQ(events[0]["brief"].get<std::string>().find("sk-abcdefghijklmnopqrstuvwxyz012345"),
            std::string::npos);
  ASSERT_TRUE(stores.get(3, "make a game"));
  EXPECT_EQ(stores.get(3, "make a game")->expected_features, (std::vector<std::string>{"click to flip"}));
  EXPECT_FALSE(stores.get(kOwnerAccountId, "make a game")) << "kept for the run's account only";
}


// Every file the run wrote is read by its own language's checker before the run reports: a file
// that does not parse makes the run "error" and is named, kept for repair in a checkpointed run;
// clean sources are counted, and a run that wrote nothing checkable hears nothing.
TEST(CodePipelineSteps, TheSourceGateReadsWhatTheRunWroteByItsOwnLanguage) {
  server::AppState state{server::AppStateInit{}};
  sivo::testing::TempDir dir;
  auto put = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name) << text;
    return (dir.path() / name).string();
  };
  const std::string good = put("good.json", "{\"a\": 1}\n");
  const std::string bad = put("bad.json", "{\"a\": \n");
  const std::string notes = put("notes.md", "# notes\n");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    bool checkpointed;
    std::string label;  // the gate's last label ("" when it says nothing)
    std::string status;
    std::string summary_part;  // "" when the summary is unchanged
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {"clean", {good, notes}, false,
       "\u2713 Final source validation passed - 1 file(s) read by their own language, no syntax breakage.", "done",
       "", {}},
      {"nothing checkable", {notes}, false, "", "done", "", {}},
      {"one does not parse", {bad, good}, false,
       "The 2 file(s) I wrote were checked by their own language and 1 did not parse.", "error",
       "\n\nI checked what I wrote with the language's own checker and 1 file(s) do not parse:\n",
       {"1 file(s) the run wrote do not parse."}},
      {"kept for repair", {bad}, true,
       "\u26a0 Source validation failed in final check - preserving the worktree diff for repair instead of "
       "reverting.",
       "error",
       "\n\n\u26a0 FINAL SOURCE VERIFY FAILED: The operator's source changes failed final validation. The work was "
       "NOT reverted; the isolated worktree keeps the files and any step commits so the next pass can repair "
       "them.\nValidation failures:\n",
       {"Final source validation failed; preserved worktree changes instead of reverting."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperatorServices services;
    services.node = node_reach(state);
    auto checks = std::make_shared<testing::ScriptedCodeChecks>();
    services.code_checks = checks;
    checks->step_patch = [](const fs::path&, const std::string&) { return std::string("the latest step"); };
    br::CodeWorktreeIsolation iso;
    iso.repo_root = dir.path();
    iso.worktree_root = dir.path();
    iso.base_head = "abc";
    std::vector<json> events;
    PipelineState st{
        .summary = "fixed", .final_status = "done", .files_changed = c.files, .checkpointed = c.checkpointed};
    sivo::testing::run_awaitable(final_gates(
        services, make_run_context(1, "fix it"), [&](json e) { events.push_back(std::move(e)); },
        std::nullopt, std::optional(iso), std::nullopt, st));
    std::string last;
    for (const auto& e : events)
      if (e.value("type", "") == "op_thinking") last = e.value("label", "");
    EXPECT_EQ(last, c.label);
    EXPECT_EQ(st.final_status, c.status);
    if (c.summary_part.empty()) {
      EXPECT_EQ(st.summary, "fixed");
    } else {
      EXPECT_TRUE(st.summary.starts_with("fixed" + c.summary_part)) << st.summary;
      EXPECT_NE(st.summary.find(bad), std::string::npos) << "the failing file is named";
    }
    EXPECT_EQ(st.issues, c.issues);
  }
}

}  // namespace
}  // namespace sivo::operator_
