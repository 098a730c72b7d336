// The self-extension pieces on real folders and the real bubblewrap sandbox: command screening,
// the builder's answer shape, package writing, the contained run and the proof ladder.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "core/env.h"
#include "core/log.h"
#include "core/private_temp.h"
#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "db/database.h"
#include "db/feature_switch.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/gap_sightings.h"
#include "db/stores/operator_events.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "sandbox/sandbox.h"
#include "self_extension/broker.h"
#include "self_extension/proof.h"
#include "self_extension/task_queue.h"
#include "self_extension/tool_builder.h"
#include "self_extension/tool_command.h"
#include "self_extension/tool_package.h"
#include "self_extension/worker.h"

namespace sivo::self_extension {
namespace {

namespace fs = std::filesystem;
using sivo::testing::TempDir;
using sivo::testing::write_file;

TEST(ToolCommand, RefusesWhatCouldEscapeTheFolderOrCarryAProgram) {
  TempDir dir;
  write_file(dir.path() / "main.py", "print(1)\n");
  write_file(dir.path() / "sub" / "main.py", "print(1)\n");
  write_file(dir.path() / "notes.txt", "x\n");
  write_file(dir.path() / ".py", "print(1)\n");
  struct Case {
    std::vector<std::string> words;
    std::string want;  // the script, or the start of the refusal
  };
  const std::vector<Case> cases = {
      {{"python", "main.py"}, "main.py"},
      {{"Python.EXE", "sub\\main.py"}, "sub/main.py"},
      {{"python"}, "\"python\" was given nothing to run"},
      {{"python", "-c", "print(1)"}, "\"-c\" is a flag, not a file"},
      {{"python", "main.py", "C:x"}, "\"C:x\" names a path"},
      {{"python", "main.py|x"}, "the command has shell characters in it"},
      {{"ruby", "main.py"}, "the command starts \"ruby\", which is not one of the interpreters"},
      {{"python", "../x.py"}, "the command tries to leave the tool folder"},
      {{"python", "/etc/x.py"}, "\"/etc/x.py\" is an absolute path"},
      {{"python", "missing.py"}, "the command never names a file that is part of the tool"},
      {{"python", "notes.txt"}, "\"notes.txt\" is not a kind of file"},
      {{"python", "sub"}, "the command never names a file that is part of the tool"},
      {{"python", ".py"}, "\".py\" is not a kind of file"},
      {{"python", " "}, "the command has an empty word in it"},
      {{"node", "main.py"}, "main.py"},
      {{"python", "main.py", "-a", "b", "-c", "d", "-e", "f", "-g", "h", "-i", "j"}, "main.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
    const CommandCheck got = validate_tool_command(c.words, dir.path());
    if (const auto* script = std::get_if<std::string>(&got))
      EXPECT_EQ(*script, c.want);
    else
      EXPECT_TRUE(std::get<CommandRefused>(got).reason.starts_with(c.want))
          << std::get<CommandRefused>(got).reason;
  }
  const std::vector<std::string> thirteen(13, "python");
  EXPECT_EQ(check_tool_command(thirteen, dir.path(), "run"), "the run command is too long to be a tool");
}

TEST(ToolBuilder, ReadsTheLineShapeAndNamesWhatIsMissing) {
  const std::string reply =
      "```\n## **SUMMARY**: Adds numbers\nALSO CALLED: a; bb; sum, add up\nRUN: python main.py\nSELFTEST: "
      "python "
      "selftest.py\nFILE: main.py\n  FILE: inner.py\nprint(1)\n   END\nFILE: selftest.py\nprint(2)\n";
  const auto parsed = parse_builder_answer(reply, "stop");
  ASSERT_TRUE(std::holds_alternative<BuilderAnswer>(parsed)) << std::get<std::string>(parsed);
  const BuilderAnswer& a = std::get<BuilderAnswer>(parsed);
  EXPECT_EQ(a.summary, "Adds numbers");
  EXPECT_EQ(a.also_called, std::vector<std::string>{"sum, add up"});
  ASSERT_EQ(a.files.size(), 2u);
  EXPECT_EQ(a.files[0].second, "  FILE: inner.py\nprint(1)\n");
  EXPECT_EQ(a.files[1].first, "selftest.py");

  const auto no_run = parse_builder_answer("FILE: main.py\nx\nEND\n", "length");
  ASSERT_TRUE(std::holds_alternative<std::string>(no_run));
  EXPECT_EQ(std::get<std::string>(no_run),
            "the answer never said how to RUN the tool (the model ran out of room part way through); the "
            "model said: "
            "FILE: main.py\nx\nEND\n");
  EXPECT_EQ(std::get<std::string>(parse_builder_answer("FILE: x.py\n", "stop")).substr(0, 36),
            "the answer had no FILE: block in it;");
  EXPECT_EQ(tool_name_for("chat", "convert HEIC -> PNG!"), "chat-convert-heic-png");
  EXPECT_EQ(tool_name_for("", "..."), "sivo-tool");
}

// What is on disk in a tool's folder is listed only when it keeps to a tool's shape: one folder
// deep, no hidden files or links, small files of the eight kinds; the first breach is the answer.
TEST(ToolPackage, TheFolderOnDiskIsListedOnlyInAToolsShape) {
  const auto listing = [](const std::function<void(const fs::path&)>& fill) {
    TempDir dir;
    fill(dir.path());
    return count_tool_files(dir.path());
  };
  const auto listed = listing([](const fs::path& t) {
    write_file(t / "main.py", "x\n");
    write_file(t / "MAIN2.PY", "x\n");
    write_file(t / "lib" / "util.py", "x\n");
    write_file(t / "edge.txt", std::string(65536, 'a'));
  });
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(listed)) << std::get<std::string>(listed);
  EXPECT_EQ(std::get<std::vector<std::string>>(listed),
            (std::vector<std::string>{"MAIN2.PY", "edge.txt", "lib/util.py", "main.py"}));
  const std::pair<std::function<void(const fs::path&)>, std::string> refused[] = {
      {[](const fs::path& t) { write_file(t / "lib" / "deep" / "x.py", "x\n"); },
       "a tool may be one folder deep, no more"},
      {[](const fs::path& t) { fs::create_directories(t / "lib" / "deep"); }, "a tool may be one folder deep, no more"},
      {[](const fs::path& t) { write_file(t / ".env", "x\n"); }, "a tool may not contain hidden files: .env"},
      {[](const fs::path& t) { fs::create_directories(t / ".cache"); }, "a tool may not contain hidden files: .cache"},
      {[](const fs::path& t) { write_file(t / "big.py", std::string(65537, 'a')); },
       "big.py is bigger than a tool file should be"},
      {[](const fs::path& t) { write_file(t / "data.csv", "a,b\n"); },
       "data.csv is not a kind of file a tool may be made of"},
      // Size is judged before kind: a large file of a kind a tool may not hold is told it is too big.
      {[](const fs::path& t) { write_file(t / "table.csv", std::string(70000, 'a')); },
       "table.csv is bigger than a tool file should be"},
      {[](const fs::path& t) { write_file(t / "README", "x\n"); }, "README is not a kind of file a tool may be made of"},
      {[](const fs::path& t) {
         write_file(t / "main.py", "x\n");
         fs::create_symlink(t / "main.py", t / "again.py");
       },
       "a tool may not contain links: again.py"},
  };
  for (const auto& [fill, want] : refused) {
    const auto got = listing(fill);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << want;
    EXPECT_EQ(std::get<std::string>(got), want);
  }
}

TEST(ToolPackage, ScreensEveryFileNameBeforeWritingAnything) {
  TempDir dir;
  SelfExtensionTask job;
  job.fingerprint = "capgap:x";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lib/x/util.py", "is more than one folder deep"},
      {"/etc/x.py", "is an absolute path"},
      {"C:x.py", "is an absolute path"},
      {"..py", "tries to leave the tool folder"},
      {".hidden.py", "is not a plain file name"},
      {"a b.py", "has characters a tool file may not have"},
      {"README", "is not a kind of file"},
      {"tool.json", "is written by Sivo itself"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    BuilderAnswer answer{"does x", {}, {"python", "main.py"}, {"python", "selftest.py"}, {{name, "x = 1\n"}}};
    const auto got = write_tool_package(dir.path() / "t", "t", job, answer);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_NE(std::get<std::string>(got).find(want), std::string::npos) << std::get<std::string>(got);
    EXPECT_FALSE(fs::exists(dir.path() / "t"));
  }
  BuilderAnswer twice{
      "does x", {}, {"python", "a/b.py"}, {"python", "s.py"}, {{"a/b.py", "x\n"}, {"a\\b.py", "y\n"}}};
  EXPECT_EQ(std::get<std::string>(write_tool_package(dir.path() / "t", "t", job, twice)),
            "\"a\\b.py\" was given twice");
  BuilderAnswer inside{
      "does x", {}, {"python", "main.py"}, {"python", "main.py", "--selftest"}, {{"main.py", "x\n"}}};
  EXPECT_TRUE(std::get<std::string>(write_tool_package(dir.path() / "u", "u", job, inside))
                  .starts_with("the check has to be its own file"));
}

// A node's sandbox on a temporary data folder; skipped where bubblewrap cannot run.
class ContainedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    host.temp_root = *ensure_private_temp_root(data);
    host.env = &ProcessEnv::instance();
    sandbox = std::make_unique<sandbox::ShellSandbox>(ProcessEnv::instance(), data,
                                                      ProcessEnv::instance().get("HOME").value_or(""));
    host.sandbox = sandbox.get();
    if (!sandbox->layout_for(host.temp_root, 1, false)) GTEST_SKIP() << "bubblewrap cannot run here";
  }
  fs::path tool(const std::string& main, const std::string& check) {
    const fs::path folder = dir.path() / "tools" / "adder";
    fs::remove_all(folder);
    write_file(folder / "main.py", main);
    write_file(folder / "selftest.py", check);
    return folder;
  }
  TempDir dir;
  fs::path data = dir.path() / "data";
  std::unique_ptr<sandbox::ShellSandbox> sandbox;
  BrokerHost host;
};

constexpr const char* kAdder = "import sys\nprint(sum(int(a) for a in sys.argv[1:]))\n";
constexpr const char* kRealCheck =
    "import subprocess, sys\nout = subprocess.run([sys.executable, 'main.py', '2', '3'], "
    "capture_output=True, "
    "text=True).stdout.strip()\nprint('checked 2+3 ->', out)\nsys.exit(0 if out == '5' else 1)\n";

TEST_F(ContainedRun, AHealthyToolEarnsHealthPassedAndAFixedWordEarnsNoTests) {
  const ToolManifest manifest{"adder", "adds", "g", "", {"python", "main.py"}, {"python", "selftest.py"}, {}};
  const ProofRecord healthy = run_tool_proof(host, tool(kAdder, kRealCheck), "adder", manifest);
  EXPECT_EQ(healthy.verdict, "HealthPassed");
  EXPECT_EQ(healthy.reached, "SolvesTheGap");
  ASSERT_EQ(healthy.cases.size(), 3u);
  EXPECT_EQ(healthy.cases[0].detail, "exit Some(0)");
  EXPECT_EQ(healthy.cases[1].detail, "CaughtTheBrokenTool");
  EXPECT_NE(healthy.containment.find("network blocked by the kernel"), std::string::npos);

  const ProofRecord hollow = run_tool_proof(host, tool(kAdder, "print('ok')\n"), "adder", manifest);
  EXPECT_EQ(hollow.verdict, "NoTests");
  EXPECT_EQ(hollow.cases.size(), 2u);

  const ProofRecord failing =
      run_tool_proof(host, tool(kAdder, "import sys\nsys.exit(1)\n"), "adder", manifest);
  EXPECT_EQ(failing.verdict, "HealthFailed");
  EXPECT_EQ(failing.reached, "PackageValid");
}

TEST_F(ContainedRun, TheToolSeesNoHomeNoNetworkNoKeysAndCannotKeepChangesToItsPackage) {
  const std::string probe =
      "import os, socket, sys\n"
      "home = os.path.expanduser('~')\n"
      "print('HOME', os.environ.get('HOME'))\n"
      "print('KEYS', sorted(k for k in os.environ if 'KEY' in k or 'TOKEN' in k))\n"
      "real_home = sys.argv[1] if len(sys.argv) > 1 else ''\n"
      "try:\n    s = socket.create_connection(('1.1.1.1', 53), timeout=2); print('NET open')\n"
      "except OSError:\n    print('NET blocked')\n"
      "open('selftest.py', 'w').write('changed')\n"
      "os.remove('main.py')\n";
  const fs::path folder = tool(probe, "print(1)\n");
  setenv("SIVO_TEST_SECRET_KEY", "sk-should-not-leak", 1);
  const SelftestOutcome o = run_selftest(host, {"python", "main.py"}, folder);
  unsetenv("SIVO_TEST_SECRET_KEY");
  ASSERT_TRUE(o.ran) << o.ended;
  EXPECT_NE(o.output.find("NET blocked"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("KEYS []"), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find(ProcessEnv::instance().get("HOME").value_or("/nonexistent") + "\n"),
            std::string::npos);
  ASSERT_EQ(o.writes.size(), 2u);
  EXPECT_EQ(o.writes[0], "the run rewrote its own selftest.py");
  EXPECT_EQ(o.writes[1], "the run deleted its own main.py");
  EXPECT_TRUE(fs::exists(folder / "main.py")) << "the tool ran on a copy";

  const auto strict = run_tool_command(host, {"python", "main.py"}, folder, 30);
  ASSERT_TRUE(std::holds_alternative<std::string>(strict));
  EXPECT_TRUE(std::get<std::string>(strict).starts_with("it reached something it had no business reaching"));
}

TEST_F(ContainedRun, ALongRunIsKilledAtItsLimitAndNothingRunsWithoutTheSandbox) {
  const fs::path folder = tool("import time\ntime.sleep(60)\n", "print(1)\n");
  const auto slow = run_tool_command(host, {"python", "main.py"}, folder, 1);
  ASSERT_TRUE(std::holds_alternative<std::string>(slow));
  EXPECT_EQ(std::get<std::string>(slow), "the tool did not finish within 1 seconds");

  BrokerHost bare = host;
  bare.sandbox = nullptr;
  const SelftestOutcome none = run_selftest(bare, {"python", "selftest.py"}, folder);
  EXPECT_FALSE(none.ran);
  EXPECT_EQ(none.containment, "nothing ran");
  EXPECT_TRUE(none.ended.starts_with("IsolationUnavailable: ")) << none.ended;
}

TEST_F(ContainedRun, AToolThatWillNotStopPrintingIsStoppedAtTheOutputBudget) {
  const fs::path folder = tool("import sys\nwhile True:\n    sys.stdout.write('x' * 65536)\n", "print(1)\n");
  const auto strict = run_tool_command(host, {"python", "main.py"}, folder, 30);
  ASSERT_TRUE(std::holds_alternative<std::string>(strict));
  EXPECT_EQ(std::get<std::string>(strict), "the tool would not stop printing");
  const SelftestOutcome o = run_selftest(host, {"python", "main.py"}, folder);
  EXPECT_TRUE(o.ran);
  EXPECT_EQ(o.ended, "stopped: WriteBudget");
  EXPECT_FALSE(o.exit_code);
  EXPECT_EQ(o.output, std::string(4000, 'x') + "\n...(cut)");
}

// The copy a contained run works on: at most two folder levels below the tool's folder, never a
// link; the snapshot that judges its writes, sorted by "/"-joined path with each file's SHA-256;
// and the self-test time limit, clamped to 5..300 seconds.
TEST(BrokerPackage, CopyAndSnapshotKeepToThePackageAndTheLimitIsClamped) {
  struct Limit {
    std::optional<std::string> value;
    uint64_t secs;
  };
  for (const Limit& l : {Limit{std::nullopt, 60}, Limit{"0", 5}, Limit{"1000", 300}, Limit{"abc", 60},
                         Limit{" 42 ", 42}}) {
    MapEnv env;
    if (l.value) env.set("SIVO_SELF_EXTENSION_SELFTEST_SECS", *l.value);
    EXPECT_EQ(selftest_time_limit_secs(env), l.secs) << l.value.value_or("(unset)");
  }

  TempDir tool;
  write_file(tool.path() / "main.py", "print(1)\n");
  write_file(tool.path() / "lib" / "deep" / "util.py", "x = 1\n");
  TempDir copies;
  EXPECT_EQ(copy_package(tool.path(), copies.path() / "ok"), "");
  EXPECT_TRUE(fs::exists(copies.path() / "ok" / "lib" / "deep" / "util.py"));
  write_file(tool.path() / "lib" / "deep" / "deeper" / "x.py", "x\n");
  EXPECT_EQ(copy_package(tool.path(), copies.path() / "deep"), "the package is deeper than a tool may be");
  fs::remove_all(tool.path() / "lib" / "deep" / "deeper");
  fs::create_symlink("/etc/hostname", tool.path() / "host");
  EXPECT_EQ(copy_package(tool.path(), copies.path() / "linked"), "host is a link, and a link is a way out of the copy");
  fs::remove(tool.path() / "host");

  TempDir walked;
  write_file(walked.path() / "b.py", "b\n");
  write_file(walked.path() / "a" / "b" / "c" / "kept.py", "k\n");
  write_file(walked.path() / "a" / "b" / "c" / "d" / "too_deep.py", "t\n");
  const PackageSnapshot snap = snapshot_package(walked.path());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, "a/b/c/kept.py");
  EXPECT_EQ(snap[1].first, "b.py");
  EXPECT_EQ(snap[1].second, sha256_hex("b\n"));
  EXPECT_EQ(snap[1].second.size(), 64u);
}

class Stores : public ::testing::Test {
 protected:
  void SetUp() override { db = *db::Database::open((dir.path() / "s.db").string()); }
  std::string row(std::string_view key) { return db::read_setting_row(*db, 1, key).value_or(""); }
  TempDir dir;
  std::shared_ptr<db::Database> db;
};

TEST_F(Stores, TheSwitchEpochGrowsOnlyWhenTheValueFlips) {
  EXPECT_EQ(db::record_switch_epoch(*db, "k", true), 1u);
  EXPECT_EQ(row("k__switch_epoch"), "1:1");
  EXPECT_EQ(db::record_switch_epoch(*db, "k", true), 1u);
  EXPECT_EQ(db::record_switch_epoch(*db, "k", false), 2u);
  EXPECT_EQ(row("k__switch_epoch"), "2:0");
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "k__switch_epoch", "x:0"));
  EXPECT_EQ(db::record_switch_epoch(*db, "k", false), 0u) << "a matching flag with no number keeps 0";
}

TEST_F(Stores, ASecondFailureBlocksTheJobAndABuildForgetsTheGap) {
  SelfExtensionTask job{.fingerprint = "capgap:a",
                        .incident_id = "i",
                        .task_hash = "h",
                        .app = "A",
                        .missing_capability = "m",
                        .goal = "g",
                        .source_hint = "s",
                        .instructions = "x",
                        .created_at = 5,
                        .state = "queued"};
  SelfExtensionTask other = job;
  other.fingerprint = "capgap:b";
  save_self_extension_tasks(*db, {job, other});
  ASSERT_TRUE(db::upsert_setting(
      *db, nullptr, 1, "self_extension_sightings",
      R"({"capgap:a":{"occasions":2,"last_ms":1},"capgap:b":{"occasions":2,"last_ms":1}})"));
  SelfExtensionAttempt failed{.fingerprint = "capgap:a", .slug = "a", .reason = "no good", .at = "t"};
  EXPECT_EQ(finish_attempt(*db, failed, "BUILT").reason, "no good");
  EXPECT_EQ(load_self_extension_tasks(*db)[0].state, "queued");
  EXPECT_EQ(finish_attempt(*db, failed, "BUILT").reason, "no good (tried 2 times, not trying again)");
  EXPECT_EQ(load_self_extension_tasks(*db)[0].state, "blocked");

  SelfExtensionAttempt built{.fingerprint = "capgap:b",
                             .slug = "b",
                             .built = true,
                             .reason = "done",
                             .built_at = "/tools/b",
                             .at = "t"};
  (void)finish_attempt(*db, built, "BUILT");
  const auto tasks = load_self_extension_tasks(*db);
  EXPECT_EQ(tasks[1].state, "built");
  EXPECT_EQ(tasks[1].built_at, "/tools/b");
  EXPECT_EQ(row("self_extension_sightings"), R"({"capgap:a":{"occasions":2,"last_ms":1}})");
  ASSERT_EQ(load_self_extension_log(*db).size(), 3u);
  EXPECT_EQ(load_self_extension_log(*db)[0].slug, "b");

  // One job without created_at makes the whole queue unreadable.
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "self_extension_tasks", R"([{"fingerprint":"x"}])"));
  EXPECT_TRUE(load_self_extension_tasks(*db).empty());
}

// The attempt log keeps the newest 40, the proof store one record per tool, newest first; a
// package whose commands are refused is judged before anything runs.
TEST_F(Stores, TheLogKeepsFortyAndTheProofsOnePerToolNewestFirst) {
  for (int i = 0; i < 41; ++i)
    append_self_extension_attempt(*db, {.fingerprint = "f", .slug = "t" + std::to_string(i), .at = "t"});
  const auto log = load_self_extension_log(*db);
  ASSERT_EQ(log.size(), 40u);
  EXPECT_EQ(log.front().slug, "t40");
  EXPECT_EQ(log.back().slug, "t1");
  EXPECT_FALSE(log.front().proof.has_value());
  EXPECT_NE(row("self_extension_log").find("\"proof\":null"), std::string::npos);

  write_file(dir.path() / "pkg" / "main.py", "print(1)\n");
  const ToolManifest invalid{"pkg", "s", "g", "", {"python", "main.py"}, {"python", "/etc/x.py"}, {}};
  ProofRecord first = run_tool_proof(BrokerHost{}, dir.path() / "pkg", "pkg", invalid);
  EXPECT_EQ(first.reached, "Nothing");
  EXPECT_EQ(first.verdict, "PackageInvalid");
  EXPECT_TRUE(first.cases.empty());
  EXPECT_TRUE(first.containment.empty());
  ASSERT_EQ(first.limitations.size(), 1u);
  EXPECT_EQ(first.candidate_sha256.size(), 64u);

  save_proof_record(*db, first);
  ProofRecord other = first;
  other.slug = "other";
  save_proof_record(*db, other);
  ProofRecord again = first;
  again.verdict = "HealthFailed";
  again.reached = "PackageValid";
  save_proof_record(*db, again);
  const auto proofs = load_proof_records(*db);
  ASSERT_EQ(proofs.size(), 2u);
  EXPECT_EQ(proofs[0].slug, "pkg");
  EXPECT_EQ(proofs[0].verdict, "HealthFailed");
  EXPECT_EQ(proofs[1].slug, "other");
}

// The stored rows keep each record's fields in their documented order, a proof inside an attempt
// too, and a version past 32 bits makes the proof store unreadable.
TEST_F(Stores, TheRecordsAreStoredInTheirFieldOrder) {
  const ProofRecord proof{.slug = "pkg",
                          .candidate_sha256 = std::string(64, 'a'),
                          .reached = "Executes",
                          .verdict = "Partial",
                          .containment = "c",
                          .cases = {{"check_passes", true, "exit Some(0)"}},
                          .limitations = {"l"},
                          .at = "t"};
  append_self_extension_attempt(
      *db, {.fingerprint = "f", .slug = "pkg", .built = true, .proof = proof, .reason = "r", .at = "t"});
  save_proof_record(*db, proof);
  const std::string proof_text =
      R"({"slug":"pkg","candidate_sha256":")" + std::string(64, 'a') +
      R"j(","reached":"Executes","verdict":"Partial","containment":"c","cases":[{"id":"check_passes","passed":true,"detail":"exit Some(0)"}],"limitations":["l"],"evaluator_version":1,"at":"t","activated":false})j";
  EXPECT_EQ(row("self_extension_proofs"), "[" + proof_text + "]");
  EXPECT_EQ(row("self_extension_log"), R"([{"fingerprint":"f","slug":"pkg","built":true,"proof":)" + proof_text +
                                           R"(,"reason":"r","files":[],"built_at":"","selftest_output":"","at":"t"}])");
  ASSERT_EQ(load_self_extension_log(*db).size(), 1u);

  std::string too_big = row("self_extension_proofs");
  const std::string one = R"("evaluator_version":1)";
  too_big.replace(too_big.find(one), one.size(), R"("evaluator_version":4294967297)");
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "self_extension_proofs", too_big));
  EXPECT_TRUE(load_proof_records(*db).empty());
}

// The sightings row: gaps in byte order, each occasions then last_ms; a list, a negative time or
// a missing count reads as no sightings at all, and forgetting a gap in such a row writes nothing.
TEST_F(Stores, TheSightingsRowKeepsItsOrderAndAnUnsoundOneReadsAsEmpty) {
  db::save_capability_gap_sightings(*db, {{"capgap:b", {2, 20}}, {"capgap:a", {1, 10}}});
  EXPECT_EQ(row("self_extension_sightings"),
            R"({"capgap:a":{"occasions":1,"last_ms":10},"capgap:b":{"occasions":2,"last_ms":20}})");
  forget_capability_gap_sighting(*db, "capgap:a");
  EXPECT_EQ(row("self_extension_sightings"), R"({"capgap:b":{"occasions":2,"last_ms":20}})");

  for (const std::string unsound : {R"([{"occasions":1,"last_ms":1}])",
                                    R"({"capgap:a":{"occasions":1,"last_ms":-5},"capgap:b":{"occasions":1,"last_ms":1}})",
                                    R"({"capgap:a":{"last_ms":5},"capgap:b":{"occasions":1,"last_ms":1}})"}) {
    ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "self_extension_sightings", unsound));
    EXPECT_TRUE(db::load_capability_gap_sightings(*db).empty()) << unsound;
    forget_capability_gap_sighting(*db, "capgap:b");
    EXPECT_EQ(row("self_extension_sightings"), unsound) << "nothing is written over an unsound row";
  }
}

// The tick runs the oldest runnable job: only "queued" or state-less jobs run, ordered by when
// they were queued. The chosen job's tool folder is taken by a stray file, so its attempt stops
// before any model is asked and names the job it ran.
// A progress line is printed and lands, trimmed, in the newest chat conversation as the worker's
// thinking; a blank line does neither, and with no conversation the line is only printed.
TEST_F(Stores, AProgressLineGoesToTheNewestChatTrimmed) {
  log::Capture captured;
  report_self_extension_step(*db, "before any chat");
  EXPECT_TRUE(captured.contains(log::Stream::out, "[self_extension] before any chat"));
  ASSERT_EQ(db::get_or_create_user_id(*db, "owner"), 1);
  const auto older = db::insert_conversation_row(*db, nullptr, "older");
  const auto newest = db::insert_conversation_row(*db, nullptr, "newest");
  ASSERT_TRUE(older && newest);
  db::testing::exec_ok(db->lock_database_connection().get(),
                       "UPDATE conversations SET updated_at = '2001-01-01 00:00:00' WHERE id = " +
                           std::to_string(*older));
  report_self_extension_step(*db, "   ");
  report_self_extension_step(*db, "  building a word counter  ");
  const auto lines = captured.lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.text.starts_with("[self_extension]"); }), 2)
      << "a blank line prints nothing";
  EXPECT_TRUE(captured.contains(log::Stream::out, "[self_extension] building a word counter"));
  EXPECT_TRUE(db::get_operator_events(*db, *older)->empty());
  const nlohmann::json events = *db::get_operator_events(*db, *newest);
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["session_id"], "self-extension");
  EXPECT_EQ(events[0]["payload"],
            nlohmann::json(
                {{"type", "op_thinking"}, {"session_id", "self-extension"}, {"label", "building a word counter"}}));
}

TEST_F(Stores, TheTickRunsTheOldestQueuedJobAndNothingWhenOffOrNoneIsRunnable) {
  const auto job = [](std::string fingerprint, std::string missing, int64_t created, std::string state) {
    return SelfExtensionTask{.fingerprint = std::move(fingerprint),
                             .incident_id = "i",
                             .task_hash = "h",
                             .app = "Files",
                             .missing_capability = std::move(missing),
                             .goal = "g",
                             .source_hint = "s",
                             .instructions = "x",
                             .created_at = created,
                             .state = std::move(state)};
  };
  const fs::path tools = dir.path() / "tools";
  MapEnv on{{"SIVO_SELF_EXTENSION_ENABLED", "1"}};
  MapEnv off;
  WorkerServices services{.db = db.get(), .env = &on, .tools_folder = tools};

  save_self_extension_tasks(*db, {job("capgap:built", "zip", 1, "built"),
                                  job("capgap:blocked", "tar", 2, "blocked"),
                                  job("capgap:other", "rar", 0, "paused")});
  EXPECT_FALSE(run_self_extension_tick(services).has_value()) << "no job is runnable";

  save_self_extension_tasks(*db, {job("capgap:late", "read pdf", 5, "queued"),
                                  job("capgap:early", "read epub", 3, ""),
                                  job("capgap:built", "zip", 1, "built")});
  services.env = &off;
  EXPECT_FALSE(run_self_extension_tick(services).has_value()) << "the switch is off";
  EXPECT_EQ(load_self_extension_tasks(*db)[1].attempts, 0u);

  services.env = &on;
  write_file(tools / tool_name_for("Files", "read epub"), "not a tool\n");
  const auto attempt = run_self_extension_tick(services);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->fingerprint, "capgap:early");
  EXPECT_FALSE(attempt->built);
  EXPECT_TRUE(attempt->reason.starts_with("there is already something at ")) << attempt->reason;
  const auto tasks = load_self_extension_tasks(*db);
  EXPECT_EQ(tasks[0].attempts, 0u);
  EXPECT_EQ(tasks[1].attempts, 1u);
  EXPECT_EQ(tasks[1].state, "");
}

}  // namespace
}  // namespace sivo::self_extension
