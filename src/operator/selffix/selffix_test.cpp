// Self-fix on a real SQLite ledger, real git repositories and the real bubblewrap sandbox: the
// ledger's moves, the registry, the trace replay, the edit scope, pytest's summary checks, the
// proof plant, and whole runs with fixers written in the test.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/log.h"
#include "core/private_temp.h"
#include "core/process.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "db/statement.h"
#include "db/stores/incidents.h"
#include "operator/selffix/dispatch.h"
#include "operator/selffix/p3_plant.h"
#include "operator/selffix/proof.h"
#include "operator/selffix/self_fix_operator.h"
#include "sandbox/sandbox.h"
#include "server/app_state.h"

namespace sivo::operator_::selffix {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

int git(const fs::path& dir, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = args;
  spec.working_dir = dir;
  spec.env = {{"GIT_CONFIG_NOSYSTEM", "1"},   {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_AUTHOR_NAME", "T"},
              {"GIT_AUTHOR_EMAIL", "t@x.y"}, {"GIT_COMMITTER_NAME", "T"},        {"GIT_COMMITTER_EMAIL", "t@x.y"}};
  auto r = run_process(spec);
  return r ? r->exit_code : -1;
}

class Ledger : public ::testing::Test {
 protected:
  void SetUp() override { db = *db::Database::open((dir.path() / "s.db").string()); }
  std::string record(const std::string& fingerprint, const std::string& severity = "warn",
                     std::optional<std::string> trace = std::nullopt, const std::string& kind = "kernel.x") {
    auto r = db::record_incident(*db,
                                 {.kind = kind,
                                  .severity = severity,
                                  .source = "test",
                                  .fingerprint = fingerprint,
                                  .title = "t",
                                  .summary = "s",
                                  .trace_ref = trace},
                                 ledger_now_ms());
    return r ? r->first : "";
  }
  std::string column(const std::string& id, const std::string& col) {
    auto guard = db->lock_database_connection();
    auto q = db::Statement::prepare(guard.get(), "SELECT " + col + " FROM incident_ledger WHERE id=?1");
    q->bind(1, std::string_view(id));
    auto row = q->step();
    return row && *row ? q->column_text(0) : "<none>";
  }
  void set(const std::string& id, const std::string& assignment) {
    auto guard = db->lock_database_connection();
    auto q = db::Statement::prepare(guard.get(), "UPDATE incident_ledger SET " + assignment + " WHERE id=?1");
    q->bind(1, std::string_view(id));
    ASSERT_TRUE(q->run());
  }
  TempDir dir;
  std::shared_ptr<db::Database> db;
};

TEST_F(Ledger, RepeatsBumpOneRowAndARowLeavesTheActiveSetOnlyByBlockOrClose) {
  const std::string id = record("fp:a", "warn", "/t/one.json");
  ASSERT_EQ(id.size(), 32u);
  auto again = db::record_incident(*db, {.kind = "kernel.x", .severity = "error", .source = "s", .fingerprint = " fp:a ", .title = "t", .summary = "second"}, ledger_now_ms());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, id);
  EXPECT_FALSE(again->second);
  EXPECT_EQ(column(id, "occurrences"), "2");
  EXPECT_EQ(column(id, "summary"), "second");
  EXPECT_EQ(column(id, "trace_ref"), "/t/one.json") << "a repeat without a trace keeps the old one";
  EXPECT_EQ(column(id, "severity"), "warn");
  EXPECT_FALSE(db::record_incident(*db, {.kind = "k", .fingerprint = "   "}, 1));

  ASSERT_TRUE(mark_promoted(*db, id, "task1"));
  EXPECT_EQ(*mark_promoted(*db, id, "task2"), 0) << "only an open row is promoted";
  EXPECT_EQ(column(id, "suggested_task"), "task1");
  EXPECT_EQ(list_self_fix_pending(*db, 3).size(), 1u);
  EXPECT_TRUE(list_self_fix_pending(*db, 0).empty());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(may_attempt_self_fix(*db, id, 3));
    const SelfFixOutcome o = record_failed_attempt(*db, id, 3, "it broke", {"a.py"});
    EXPECT_FALSE(o.proven);
    EXPECT_EQ(o.changed_files, std::vector<std::string>{"a.py"});
  }
  EXPECT_EQ(column(id, "status"), "blocked");
  EXPECT_EQ(column(id, "close_reason"), "blocked after 3 attempts: it broke");
  EXPECT_FALSE(may_attempt_self_fix(*db, id, 3));
  EXPECT_FALSE(may_attempt_self_fix(*db, "no-such-id", 3));
  const std::string fresh = record("fp:a");
  EXPECT_NE(fresh, id) << "a blocked row is no longer active";
  EXPECT_EQ(column(fresh, "occurrences"), "1");
}

TEST_F(Ledger, ANoteKeepsTheRowsPlaceSoOneUnreproducibleIncidentDoesNotStarveTheRest) {
  const std::string stuck = record("fp:stuck");
  const std::string other = record("fp:other");
  set(stuck, "status='promoted', updated_at=2000");
  set(other, "status='promoted', updated_at=1000");
  note_not_attempted(*db, stuck, "  nothing reproduces it  ");
  EXPECT_EQ(column(stuck, "updated_at"), "2000");
  EXPECT_EQ(column(stuck, "status"), "promoted");
  EXPECT_EQ(column(stuck, "close_reason"), "not attempted by self-fix: nothing reproduces it");
  ASSERT_TRUE(close_incident(*db, other, "fixed"));
  EXPECT_EQ(column(other, "status"), "closed");
  EXPECT_NE(column(other, "closed_at"), "");
}

// A pass takes up only the pending incidents its own source has a reproducer for: the node's pass
// the registry's, a pass that proves the gate only the plant of its one mode. Every other pending
// incident is noted as not attempted and keeps its attempts.
TEST_F(Ledger, APassTakesUpOnlyTheIncidentsItsSourceCanReproduce) {
  MapEnv env;
  env.set("SIVO_SELF_FIX_ENABLED", "1");
  SelfFixHost host;  // no sandbox: a taken incident's attempt fails at once
  host.env = &env;
  const struct {
    ReproducerSource source;
    size_t taken;  // index into the fingerprints below
  } cases[] = {{ReproducerSource::registry, 0},
               {ReproducerSource::gate_plant_apply, 1},
               {ReproducerSource::gate_plant_repair, 2}};
  const std::string fingerprints[] = {"injected:running_max:min_vs_max", std::string(kApplyPrefix) + ":1",
                                      std::string(kRepairPrefix) + ":1"};
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const std::string& fingerprint : fingerprints) {
      ids.push_back(record(fingerprint, "error", std::nullopt, "kernel.tool_result_bijection_repair"));
      ASSERT_TRUE(mark_promoted(*db, ids.back(), "task"));
    }
    bool fixer_ran = false;
    const auto outcomes = dispatch_self_evolution(*db, host, SelfFixConfig{}, c.source,
                                                  [&](const fs::path&, const std::string&) {
                                                    fixer_ran = true;
                                                    return std::optional<std::string>();
                                                  });
    EXPECT_EQ(outcomes.size(), 1u) << c.taken;
    EXPECT_FALSE(fixer_ran);
    for (size_t i = 0; i < ids.size(); ++i) {
      const bool noted = column(ids[i], "close_reason").starts_with("not attempted by self-fix");
      EXPECT_EQ(noted, i != c.taken) << c.taken << " " << fingerprints[i];
      if (i != c.taken) {
        EXPECT_EQ(column(ids[i], "attempts"), "0") << c.taken << " " << fingerprints[i];
      }
    }
    for (const std::string& id : ids) ASSERT_TRUE(close_incident(*db, id, "next case"));
  }
}

TEST_F(Ledger, SwitchesAndThreshold) {
  MapEnv env;
  EXPECT_FALSE(is_self_fix_enabled(env));
  EXPECT_EQ(self_fix_occurrence_threshold(env), 3);
  const std::pair<const char*, bool> words[] = {{" YES ", true}, {"on", true}, {"1", true}, {"2", false},
                                                {"enabled", false}, {"no", false}};
  for (const auto& [word, on] : words) {
    env.set("SIVO_SELF_FIX_ENABLED", word);
    EXPECT_EQ(is_self_fix_enabled(env), on) << word;
  }
  EXPECT_FALSE(self_fix_switches(env));
  env.set("SIVO_SELF_FIX_ENABLED", "1");
  env.set("SIVO_SELF_FIX_SELF_MODIFY", "true");
  EXPECT_TRUE(self_fix_switches(env));
  const std::pair<const char*, int64_t> thresholds[] = {{"0", 3}, {"word", 3}, {" 5 ", 5}, {"-2", 3}};
  for (const auto& [value, want] : thresholds) {
    env.set("SIVO_SELF_FIX_OCCUR_THRESHOLD", value);
    EXPECT_EQ(self_fix_occurrence_threshold(env), want) << value;
  }
}

TEST_F(Ledger, AReplayThatTripsThePairingRepairWithTheRecordedCountsPromotes) {
  const auto trace = [&](const std::string& name, int recorded_missing) {
    std::string missing = "[";
    for (int i = 0; i < recorded_missing; ++i) missing += std::string(i ? "," : "") + "\"c" + std::to_string(i) + "\"";
    missing += "]";
    const fs::path p = dir.path() / name;
    write(p, R"({"input":{"tool_uses":[{"id":"c0","name":"x"}],"raw_tool_result_blocks":[]},"observed":{"missing_tool_result_ids":)" +
                 missing + "}}");
    return p.string();
  };
  const std::string critical = record("fp:crit", "critical", trace("a.json", 1));
  const std::string warn_twice = record("fp:warn", "warn", trace("b.json", 1));
  record("fp:warn", "warn");
  const std::string wrong_count = record("fp:count", "error", trace("c.json", 2));
  const std::string deleted = record("fp:gone", "error", (dir.path() / "missing.json").string());
  MapEnv env;
  const log::Capture quiet;
  auto promoted = replay_incident_trace(*db, env);
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].incident_id, critical);
  EXPECT_TRUE(quiet.contains(log::Stream::out, "[self_evolution] promoted incident " + critical +
                                                   " -> self-fix task " + promoted[0].task_id +
                                                   " (reproducible AND (severity=critical high OR "
                                                   "occurrences=1>=3))"));
  EXPECT_EQ(column(critical, "status"), "promoted");
  EXPECT_EQ(column(critical, "suggested_task"), promoted[0].task_id);
  EXPECT_EQ(build_self_fix_task(critical, "k", "f", "s", std::nullopt).task_id, promoted[0].task_id);
  for (const auto& id : {warn_twice, wrong_count, deleted}) EXPECT_EQ(column(id, "status"), "open") << id;
  record("fp:warn", "warn");  // the third occurrence reaches the threshold
  EXPECT_EQ(replay_incident_trace(*db, env).size(), 1u);
  EXPECT_EQ(column(warn_twice, "status"), "promoted");
}

TEST(Registry, RowsMatchByKindPrefixAndFingerprint) {
  struct Case {
    const char* kind;
    const char* fingerprint;
    const char* expect;  // the row name, or the start of the error
  };
  const Case cases[] = {
      {"anything", "injected:running_max:min_vs_max", "p5-selffix-fixture"},
      {"kernel.tool_result_bijection_repair", "x",
       "no reproducer for kind kernel.tool_result_bijection_repair (kernel-invariant): the kernel records"},
      {"capability_gap.files", "x", "no reproducer for kind capability_gap.files (capability-gap)"},
      {"capability_gap", "x", "no entry in the self-fix registry covers kind capability_gap (fingerprint x)"},
      {"operator_ship_gate_no_progress", "noprog:1", "no reproducer for kind operator_ship_gate_no_progress"},
  };
  for (const Case& c : cases) {
    auto found = find_self_fix_registry_row(c.kind, c.fingerprint);
    const std::string got = found ? found->name : found.error().message;
    EXPECT_TRUE(got.starts_with(c.expect)) << c.kind << ": " << got;
  }
}

TEST(Scope, PathsInsideTheAllowedPrefixesOnlyAndNeverADeniedName) {
  SelfFixConfig config;
  config.allowed_prefixes = fixture_reproducer().allowed_prefixes;
  config.denied_names = fixture_reproducer().denied_names;
  const std::string in(kFixtureFolder);
  const std::pair<std::string, bool> cases[] = {
      {in + "/buggy.py", true},           {" " + in + "\\buggy.py ", true}, {in + "/conftest.py", false},
      {in + "/../x.py", false},           {"/" + in + "/buggy.py", false},  {"~/x.py", false},
      {"src/other.py", false},            {"", false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(path_in_self_fix_scope(config, path), ok) << path;
  EXPECT_EQ(parse_changed_files(" M a.py\n?? \"b c.py\"\nR  old.py -> new.py\n?? x/__pycache__/m.pyc\n"
                                " M package-lock.json\n?? target/t\nxx\n"),
            (std::vector<std::string>{"a.py", "b c.py", "new.py"}));
  EXPECT_EQ(patch_file_stem("a/b c-_d!"), "abc-_d");
  EXPECT_EQ(patch_file_stem(std::string(100, 'x')).size(), 64u);
}

TEST(PytestSummary, SilencedSkippedAndEmptyRunsAreRefused) {
  const std::vector<std::string> pytest = {"python3", "-m", "pytest"};
  struct Case {
    const char* output;
    bool regression;
    const char* expect;  // "" for no refusal
  };
  const Case cases[] = {
      {"..\n===== 2 passed in 0.1s =====\n", true, ""},
      {"1 passed, 1 skipped in 0.1s\n", true, "anti-silence: regression run reported 1 skipped"},
      {"1 passed, 1 skipped in 0.1s\n", false, ""},
      {"no tests ran in 0.0s\n", false, "anti-silence: pytest GREEN but 'no tests ran'"},
      {"3 deselected in 0.0s\n", false, "anti-silence: pytest GREEN with 0 passed"},
  };
  for (const Case& c : cases) {
    const auto got = check_pytest_output(pytest, c.output, c.regression).value_or("");
    EXPECT_TRUE(std::string(c.expect).empty() ? got.empty() : got.starts_with(c.expect)) << c.output << got;
  }
  EXPECT_FALSE(check_pytest_output({"make", "test"}, "no tests ran", true));
}

TEST(Plant, AppliesOnceBeforeTheAnchorAndRepairsOnlyTheExactShape) {
  TempDir dir;
  const fs::path file = dir.path() / std::string(kPlantTarget);
  const std::string body = "x\n" + std::string(kPlantAnchor) + "y\n";
  write(file, body);
  EXPECT_FALSE(set_p3_gate_plant(dir.path(), true)) << "repairing a clean file writes nothing";
  EXPECT_FALSE(set_p3_gate_plant(dir.path(), false));
  const std::string planted = *read_whole_file(file);
  EXPECT_EQ(planted, "x\n" + std::string(p3_gate_plant()) + std::string(kPlantAnchor) + "y\n");
  EXPECT_EQ(set_p3_gate_plant(dir.path(), false).value_or(""), "P3 plant already present");
  EXPECT_FALSE(set_p3_gate_plant(dir.path(), true));
  EXPECT_EQ(*read_whole_file(file), body);
  write(file, body + std::string(kPlantAnchor));
  EXPECT_EQ(set_p3_gate_plant(dir.path(), false).value_or(""), "P3 plant anchor not unique: count=2");
  EXPECT_EQ(set_p3_gate_plant(dir.path(), true).value_or(""), "P3 plant anchor not unique: count=2");
  EXPECT_FALSE(p3_plant_reproducer(true, std::string(kApplyPrefix) + ":x"));
  const auto apply = p3_plant_reproducer(false, std::string(kApplyPrefix) + ":x");
  ASSERT_TRUE(apply);
  // The run's regression test is the proof's fixture: two folders below the root, so that
  // parents[2] of the test is the checkout.
  EXPECT_EQ(apply->regression_path, "benchmarks/self_modify_fixture/test_p3_gate_plant_marker.py");
  EXPECT_EQ(apply->regression_target, "benchmarks/self_modify_fixture");
  EXPECT_NE(apply->regression_content.find("parents[2]"), std::string::npos) << apply->regression_content;
  EXPECT_NE(apply->regression_content.find("    assert MARKER in text\n"), std::string::npos);
  EXPECT_NE(std::string(p3_gate_plant()).find(server::kSelfModifyPlantMarker), std::string::npos)
      << "the fixture's marker is the plant's own line";
}

// A fixture repository with the running_max reproducer, a node-like host on the real sandbox, and
// a promoted incident of the fixture's fingerprint.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    env.set("PATH", ProcessEnv::instance().get("PATH").value_or("/usr/bin:/bin"));
    env.set("HOME", (dir.path() / "home").string());
    fs::create_directories(dir.path() / "home");
    host.temp_root = *ensure_private_temp_root(data);
    host.env = &env;
    sandbox = std::make_unique<sandbox::ShellSandbox>(env, data, (dir.path() / "home").string());
    host.sandbox = sandbox.get();
    if (!sandbox->layout_for(host.temp_root, 1, false)) GTEST_SKIP() << "bubblewrap cannot run here";
    write(repo / "README.md", "fixture\n");
    write(repo / "src/operator/tools/watch.cpp", "void f() { record_incident(a); record_incident(b); }\n");
    ASSERT_EQ(git(repo, {"init", "-q", "-b", "main"}), 0);
    ASSERT_EQ(git(repo, {"add", "-A"}), 0);
    ASSERT_EQ(git(repo, {"commit", "-q", "-m", "base"}), 0);
    db = *db::Database::open((data / "s.db").string());
    auto r = db::record_incident(*db, {.kind = "injected.fault", .severity = "error", .source = "t",
                                       .fingerprint = "injected:running_max:min_vs_max", .title = "t", .summary = "s"},
                                 ledger_now_ms());
    id = r->first;
    ASSERT_TRUE(mark_promoted(*db, id, "task"));
    config.source_root = repo;
    config.test_command = fixture_reproducer().test_command;
    config.allowed_prefixes = fixture_reproducer().allowed_prefixes;
    config.denied_names = fixture_reproducer().denied_names;
  }
  SelfFixOutcome run(const RunFixer& fixer) {
    return run_self_fix(*db, host, id, config, "fix it", fixer_reproducer, fixer);
  }
  std::string status() {
    auto guard = db->lock_database_connection();
    auto q = db::Statement::prepare(guard.get(), "SELECT status FROM incident_ledger WHERE id=?1");
    q->bind(1, std::string_view(id));
    auto row = q->step();
    return row && *row ? q->column_text(0) : "";
  }
  bool no_worktree_left() {
    const fs::path root = host.temp_root / "sivo-operator-code-worktrees";
    return !fs::exists(root) || fs::is_empty(root);
  }
  static RunFixer edit(std::vector<std::pair<std::string, std::string>> files) {
    return [files](const fs::path& worktree, const std::string&) -> std::optional<std::string> {
      for (const auto& [path, text] : files) write(worktree / path, text);
      return std::nullopt;
    };
  }
  std::string fixed() {
    std::string s = fixture_reproducer().seed_files[0].second;
    s.replace(s.find("n < running"), 11, "n > running");
    return s;
  }
  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path repo = dir.path() / "repo";
  MapEnv env;
  SelfFixHost host;
  std::unique_ptr<sandbox::ShellSandbox> sandbox;
  std::shared_ptr<db::Database> db;
  std::string id;
  SelfFixConfig config;
  SelfFixReproducer fixer_reproducer = fixture_reproducer();
  const std::string buggy = std::string(kFixtureFolder) + "/buggy.py";
};

TEST_F(Run, ARealFixGoesRedToGreenAndIsKeptAsAPatchThatApplies) {
  const SelfFixOutcome o = run(edit({{buggy, fixed()}}));
  ASSERT_TRUE(o.proven) << o.message;
  EXPECT_NE(o.message.find("fixed: regression red->green (bench/self_fix/p5_selffix_target)"), std::string::npos);
  EXPECT_EQ(status(), "closed");
  EXPECT_TRUE(no_worktree_left());
  const fs::path patch = repo / ".sivo" / "self_fixes" / (id + ".patch");
  ASSERT_TRUE(fs::exists(patch)) << o.message;
  EXPECT_EQ(git(repo, {"apply", "--check", patch.string()}), 0);
  EXPECT_FALSE(fs::exists(repo / buggy)) << "the patch is never applied";
}

// With the gate on, a candidate that does not build (this fixture has no build manifest) reverts the
// fix with the gate's message; the build's own failure is in the standard-error line.
TEST_F(Run, ACandidateThatDoesNotBuildIsRevertedByTheGate) {
  env.set("SIVO_SELF_FIX_P3_GATE_ENABLED", "1");
  ::testing::internal::CaptureStderr();
  const SelfFixOutcome o = run(edit({{buggy, fixed()}}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(o.proven);
  EXPECT_EQ(o.message, "P3 held-out self-fix gate reverted candidate");
  EXPECT_NE(err.find("[self_evolution] P3 candidate build failed: candidate cargo build failed"), std::string::npos)
      << err;
  EXPECT_EQ(status(), "fixing");
  EXPECT_TRUE(no_worktree_left());
}

TEST_F(Run, EditsThatWeakenTheProofAreRefusedAndBooked) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    const char* expect;
  };
  const std::string folder(kFixtureFolder);
  const std::vector<Case> cases = {
      {"edits the pinned test", {{buggy, fixed()}, {folder + "/test_running_max.py", "def test_x():\n    pass\n"}},
       "harness regression was mutated by the fixer"},
      {"adds a conftest", {{buggy, fixed()}, {folder + "/conftest.py", ""}},
       "scope violation: changed file outside allowed scope: bench/self_fix/p5_selffix_target/conftest.py"},
      // The seeded files are the worktree's change, so a fixer that does nothing fails the green run.
      {"changes nothing", {}, "regression still failing after the fix"},
  };
  config.max_attempts = 10;
  for (const Case& c : cases) {
    const SelfFixOutcome o = run(edit(c.files));
    EXPECT_FALSE(o.proven) << c.name;
    EXPECT_TRUE(o.message.starts_with(c.expect)) << c.name << ": " << o.message;
    EXPECT_TRUE(no_worktree_left()) << c.name;
  }
  EXPECT_EQ(status(), "fixing");
  config.allowed_prefixes.push_back("src/operator/");
  const SelfFixOutcome silenced =
      run(edit({{buggy, fixed()}, {"src/operator/tools/watch.cpp", "void f() { record_incident(a); }\n"}}));
  EXPECT_EQ(silenced.message,
            "anti-silence guard: active detector/recording call `record_incident(` was removed from "
            "src/operator/tools/watch.cpp");
  config.max_attempts = 4;  // four failures were booked: no further attempt
  EXPECT_EQ(run(edit({{buggy, fixed()}})).message, "max self-fix attempts reached for incident " + id);
}

// A fixer that reaches the judges of a fix (the held-out gate, the ledger's store or its schema) or
// leaves a link in its diff is refused before any proof run, and the attempt is booked.
TEST_F(Run, ChangesToTheJudgesOrThroughALinkAreRefused) {
  struct Case {
    std::string path;
    bool link;  // the path is made a symbolic link to a file outside the worktree
    std::string expect;
  };
  const std::string folder(kFixtureFolder);
  const Case cases[] = {
      {"bench/self_fix/held_out_tasks.py", false,
       "anti-silence guard: denied self-fix edit to bench/self_fix/held_out_tasks.py"},
      {"src/db/database.cpp", false, "anti-silence guard: denied self-fix edit to src/db/database.cpp"},
      {"src/db/schema/incidents.sql", false,
       "anti-silence guard: incident-ledger schema edits are denied (src/db/schema/incidents.sql)"},
      {folder + "/helper.py", true,
       "path-escape: changed file `" + folder +
           "/helper.py` is a symlink - the self-fix diff must be regular in-worktree files, not links (a link can "
           "point at out-of-tree bytes)"},
  };
  config.allowed_prefixes = {folder + "/", "bench/self_fix/", "src/db/"};
  config.max_attempts = 10;
  const fs::path outside = dir.path() / "outside.py";
  write(outside, "secret = 1\n");
  for (const Case& c : cases) {
    const RunFixer fixer = [&](const fs::path& worktree, const std::string&) -> std::optional<std::string> {
      write(worktree / buggy, fixed());
      if (c.link) {
        fs::create_directories((worktree / c.path).parent_path());
        fs::create_symlink(outside, worktree / c.path);
      } else {
        write(worktree / c.path, "changed\n");
      }
      return std::nullopt;
    };
    const SelfFixOutcome o = run(fixer);
    EXPECT_FALSE(o.proven) << c.path;
    EXPECT_EQ(o.message, c.expect);
    EXPECT_NE(std::ranges::find(o.changed_files, c.path), o.changed_files.end()) << c.path;
    EXPECT_TRUE(no_worktree_left()) << c.path;
  }
  EXPECT_EQ(status(), "fixing");
}

// The kernel's own pairing repair, as its sources stand: a fixer that takes the repair out of the
// turn, or the normalizer out of the repair, is refused before any proof run; a name left behind in
// a label does not hide the removed call.
TEST_F(Run, AFixThatRemovesTheKernelsPairingRepairIsRefused) {
  const fs::path source(SIVO_BUILD_SOURCE_DIR);
  const std::string turn = "src/operator/kernel/agent_kernel_calls.cpp";
  const std::string repair = "src/operator/kernel/transcript.cpp";
  for (const std::string& path : {turn, repair}) {
    const std::optional<std::string> text = read_whole_file(source / path);
    ASSERT_TRUE(text) << path;
    write(repo / path, *text);
  }
  ASSERT_EQ(git(repo, {"add", "-A"}), 0);
  ASSERT_EQ(git(repo, {"commit", "-q", "-m", "kernel"}), 0);
  // The statement holding `call` replaced by one that hands the results on unrepaired.
  const auto without = [&](const std::string& path, std::string_view call, std::string_view instead) {
    std::string text = *read_whole_file(source / path);
    const size_t at = text.find(call);
    EXPECT_NE(at, std::string::npos) << call << " is not in " << path;
    if (at == std::string::npos) return text;
    const size_t begin = text.rfind('\n', at) + 1;
    const size_t end = text.find(';', at) + 1;
    return text.replace(begin, end - begin, instead);
  };
  struct Case {
    std::string path;
    std::string text;
    std::string call;
  };
  const std::vector<Case> cases = {
      {turn,
       without(turn, "repair_tool_result_pairing(", "  PairedResults paired{.blocks = s.pending_tool_results};"),
       "repair_tool_result_pairing("},
      {repair,
       without(repair, "providers::normalize_tool_result_blocks(",
               "  providers::ToolResultRepair repair{.results = std::move(blocks)};"),
       "normalize_tool_result_blocks("},
  };
  config.max_attempts = 10;
  config.allowed_prefixes.push_back("src/operator/");
  for (const Case& c : cases) {
    const SelfFixOutcome o = run(edit({{buggy, fixed()}, {c.path, c.text}}));
    EXPECT_FALSE(o.proven) << c.path;
    EXPECT_EQ(o.message,
              "anti-silence guard: active detector/recording call `" + c.call + "` was removed from " + c.path);
  }
}

TEST_F(Run, WithoutTheSandboxNothingRunsAndTheAttemptFails) {
  host.sandbox = nullptr;
  bool fixer_ran = false;
  const SelfFixOutcome o = run([&](const fs::path&, const std::string&) {
    fixer_ran = true;
    return std::optional<std::string>();
  });
  EXPECT_FALSE(o.proven);
  EXPECT_FALSE(fixer_ran) << "the red run could not run, so it did not count as a reproduction";
  EXPECT_TRUE(o.message.starts_with("red run could not start: failed to run test command: IsolationUnavailable"))
      << o.message;
}


// The fixer refuses before any operator run starts: an incident out of attempts, a self-fix already
// running in the node (the guard is not waited for), and a worktree path that is not UTF-8.
TEST_F(Ledger, TheFixerRefusesAtOnceWhenItMayNotRun) {
  server::AppStateInit init;
  init.database = db;
  server::AppState state{std::move(init)};
  const std::string id = record("fp:fixer");
  const SelfFixFixerContext context{id, &state, db.get(), 3};
  const fs::path worktree = dir.path() / "wt";

  set(id, "attempts=3");
  EXPECT_EQ(run_self_fix_operator(context, worktree, "p"), "max self-fix attempts reached for incident " + id);
  set(id, "attempts=0");
  {
    std::lock_guard running(state.self_fix_operator);
    EXPECT_EQ(run_self_fix_operator(context, worktree, "p"),
              "self-fix already running; nested self-fix is blocked by the global mutex");
  }
  const fs::path odd = dir.path() / std::string("wt\xff");
  EXPECT_EQ(run_self_fix_operator(context, odd, "p"), "non-utf8 worktree path: " + odd.string());
  EXPECT_EQ(column(id, "attempts"), "0") << "a refusal here books nothing";
}

}  // namespace
}  // namespace sivo::operator_::selffix
