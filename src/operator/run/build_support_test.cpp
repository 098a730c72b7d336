// The build task's support operations: the code-task test, the notes digest and resume test, the
// rename test, bounded rounds, the verification commands, and the goal root and ledger rows.
#include "operator/run/build_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(BuildSupport, CodeTask) {
  RequestRead none;
  RequestRead program;
  program.makes = "program";
  RequestRead no_files;
  no_files.changes_files = Tristate::no;
  EXPECT_TRUE(is_code_task("fix login.py", none));
  EXPECT_TRUE(is_code_task("fix login.py", no_files)) << "a source file is code whatever the read says";
  EXPECT_TRUE(is_code_task("tidy /srv/app/config.toml", none));
  EXPECT_FALSE(is_code_task("tidy /srv/app/config.toml", no_files));
  EXPECT_FALSE(is_code_task("make me a poem", none));
  EXPECT_TRUE(is_code_task("make me a tool that counts words", program));
}

TEST(BuildSupport, NotesDigestAndResume) {
  sivo::testing::TempDir dir;
  const fs::path notes = dir.path() / "n.jsonl";
  auto write = [&](const std::string& text) { std::ofstream(notes, std::ios::trunc) << text; };
  write(R"({"kind":"goal","text":"g"})"
        "\n"
        R"({"kind":"blocked","text":"X"})"
        "\n"
        R"({"kind":"blocked","text":"Y"})"
        "\n  \n"
        R"({"kind":"unblocked","text":"X"})"
        "\n"
        R"({"kind":"next","text":"step 2"})"
        "\n"
        R"({"kind":"plan","text":"cut)");
  RunNotesDigest d = read_run_notes_summary(notes);
  EXPECT_EQ(d.goal, "g");
  EXPECT_EQ(d.blocked, std::vector<std::string>{"Y"});
  EXPECT_EQ(d.unblocked, std::vector<std::string>{"X"});
  EXPECT_EQ(d.next, std::optional<std::string>("step 2"));
  EXPECT_EQ(d.facts, 5u);
  EXPECT_EQ(d.skipped, 1u) << "the cut last line";
  EXPECT_TRUE(notes_resumable(d));

  write(R"({"kind":"plan","text":"a"})"
        "\n"
        R"({"kind":"finished","text":"done"})"
        "\n");
  d = read_run_notes_summary(notes);
  EXPECT_TRUE(d.finished);
  EXPECT_FALSE(notes_resumable(d));
  EXPECT_EQ(d.sessions, 1u);
  write(R"({"kind":"plan","text":"a"})"
        "\n"
        R"({"kind":"finished","text":"done"})"
        "\n"
        R"({"kind":"plan","text":"b"})");
  d = read_run_notes_summary(notes);
  EXPECT_FALSE(d.finished);
  EXPECT_TRUE(notes_resumable(d));
  EXPECT_EQ(d.sessions, 2u);
  write(R"({"kind":"goal","text":"only a goal"})");
  EXPECT_FALSE(notes_resumable(read_run_notes_summary(notes)));
  EXPECT_EQ(read_run_notes_summary(dir.path() / "missing.jsonl").facts, 0u);
}

TEST(BuildSupport, RenameRoundsAndCommands) {
  EXPECT_TRUE(request_asks_cross_file_rename("Rename parse_args and update every import of it"));
  EXPECT_FALSE(request_asks_cross_file_rename("rename the file notes.txt"));
  RoundCounter rounds{0, 3};
  EXPECT_TRUE(next_round(rounds));
  EXPECT_TRUE(next_round(rounds));
  EXPECT_TRUE(next_round(rounds));
  EXPECT_FALSE(next_round(rounds));
  const std::vector<std::string> commands = {"cargo test", "/usr/bin/pytest -q", "make check", "pytest -q"};
  EXPECT_EQ(project_verification_commands(commands, {"src/app.py"}),
            (std::vector<std::string>{"/usr/bin/pytest -q", "make check", "pytest -q"}));
  EXPECT_EQ(project_verification_commands({"cargo test", "pytest", "cargo test"}, {"notes.md"}),
            (std::vector<std::string>{"cargo test", "pytest"}));
}

TEST(BuildSupport, OperatorAgentModel) {
  sivo::testing::TempDir dir;
  auto db = server::testing::open_db(dir.file("sivora.db"));
  EXPECT_EQ(operator_agent_model(*db, 1), std::nullopt);
  ASSERT_TRUE(db::upsert_setting(
      *db, nullptr, 1, "agents",
      R"([{"id":"chat","model":"x"},{"id":"operator","online_model":"  Auto ","cloud_model":"org/big"}])"));
  EXPECT_EQ(operator_agent_model(*db, 1), std::optional<std::string>("org/big"));
  // Another account's agent list is its own: the owner's entry is not read for it, nor its for the owner.
  EXPECT_EQ(operator_agent_model(*db, 2), std::nullopt);
  ASSERT_TRUE(
      db::upsert_setting(*db, nullptr, 2, "agents", R"([{"id":"operator","online_model":"org/small"}])"));
  EXPECT_EQ(operator_agent_model(*db, 2), std::optional<std::string>("org/small"));
  EXPECT_EQ(operator_agent_model(*db, 1), std::optional<std::string>("org/big"));
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "agents", R"([{"id":"operator","model":"local"}])"));
  EXPECT_EQ(operator_agent_model(*db, 1), std::nullopt);
  ASSERT_TRUE(db::upsert_setting(*db, nullptr, 1, "agents", R"({"id":"operator"})"));
  EXPECT_EQ(operator_agent_model(*db, 1), std::nullopt);
}

TEST(BuildSupport, GoalRootAndLedgerRows) {
  sivo::testing::TempDir dir;
  auto db = server::testing::open_db(dir.file("sivora.db"));
  ensure_goal_root(*db, "h1", std::string(1000, 't'));
  ensure_goal_root(*db, "h1", "again");
  EXPECT_EQ(db::testing::query_int(*db, "SELECT COUNT(*) FROM goal_nodes WHERE task_hash='h1'"), 1);
  EXPECT_EQ(db::testing::query_int(*db, "SELECT length(title) FROM goal_nodes WHERE task_hash='h1'"), 400);
  ensure_goal_root(*db, "  ", "nothing");
  EXPECT_EQ(db::testing::query_int(*db, "SELECT COUNT(*) FROM goal_nodes"), 1);

  const std::string long_summary(600, 's');
  record_ledger_entry(*db, "h1", "file_touched", long_summary, std::nullopt, std::nullopt, std::nullopt);
  record_ledger_entry(*db, "h1", "file_touched", long_summary.substr(0, 500), std::string(), std::nullopt,
                      std::nullopt);
  EXPECT_EQ(db::testing::query_int(*db, "SELECT COUNT(*) FROM task_ledger WHERE entry_type='file_touched'"),
            1)
      << "cut to 500 and an empty path is the absent one";
  record_ledger_entry(*db, "h1", "check_run", "operator run terminated", std::nullopt,
                      "operator(final status)", "partial");
  record_ledger_entry(*db, "h1", "check_run", "operator run terminated", std::nullopt,
                      "operator(final status)", "done");
  EXPECT_EQ(db::testing::query_int(*db, "SELECT COUNT(*) FROM task_ledger WHERE entry_type='check_run'"), 1);
  EXPECT_EQ(db::testing::query_text(*db, "SELECT check_result FROM task_ledger WHERE entry_type='check_run'"),
            "done");
}

}  // namespace
}  // namespace sivo::operator_
