// The continuity block of a run, on a real database of two accounts: the seed insights stored
// once, the account's recalled lessons and solutions, its preferences, its current mission with
// gates, style, ledger and tasks, its episodes and rating note, in the block's fixed layout; the
// other account sees none of it. Also the recall queries and the project folder.
#include "operator/entry/operator_continuity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "core/testing/write_file.h"
#include "db/memory/memory_entries.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/autonomy_projects.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr std::string_view kClosing =
    "\nUse these only when they still match the current repo state. If a prior [solutions] entry matches "
    "this "
    "task, REUSE that proven approach/tool-chain directly instead of re-exploring \xE2\x80\x94 that is how "
    "you "
    "get faster and more reliable each time you do something. Heed [lessons] to avoid repeating past "
    "mistakes.";

size_t memory_rows(db::Database& db) {
  auto writer = db.lock_database_connection();
  auto count = db::Statement::prepare(writer.get(), "SELECT COUNT(*) FROM memory");
  if (!count || !count->step().value_or(false)) return 0;
  return static_cast<size_t>(count->column_int64(0));
}

TEST(OperatorContinuity, QueriesAndProjectFolderComeFromTheRequest) {
  EXPECT_EQ(continuity_recall_queries("  Please fix the parser in lexer.rs and the parser tests  "),
            (std::vector<std::string>{"Please fix the parser in lexer.rs and the parser tests",
                                      "fix parser lexer.rs parser tests", "fix", "parser", "lexer.rs",
                                      "parser", "tests"}))
      << "only a keyword equal to the one before it is dropped";
  EXPECT_EQ(continuity_recall_queries("the and"), std::vector<std::string>{"the and"});
  EXPECT_TRUE(continuity_recall_queries("   ").empty());

  const std::vector<std::pair<std::string, std::optional<std::string>>> folders = {
      {"fix /work/app/src/main.rs please", "/work/app/src"},
      {"tidy ~/notes for me", "/home/p/notes"},
      {"look at ~/site/index.html", "/home/p/site"},
      {"what is 2+2", std::nullopt},
  };
  for (const auto& [request, folder] : folders)
    EXPECT_EQ(continuity_project_folder(request, "/home/p"), folder) << request;
}

TEST(OperatorContinuity, TheBlockHoldsTheAccountsOwnKnowledgeInItsLayout) {
  db::testing::TwoAccountDb accounts;
  db::Database& db = *accounts.db;
  ManualClock clock;
  // An environment of the test's own: no skill folders and no embedding model installed, so the
  // block is what the words recall whatever the machine holds.
  sivo::testing::TempDir quiet;
  MapEnv env{{"HOME", quiet.path().string()},
             {"SIVO_LEARNED_SKILLS_DIR", (quiet.path() / "learned").string()},
             {"SIVO_REPO_ROOT", quiet.path().string()}};
  const ContinuityInputs owner{
      .db = db, .account = accounts.owner.account_id, .clock = clock, .home = "/home/p", .env = &env};
  const ContinuityInputs other{
      .db = db, .account = accounts.other.account_id, .clock = clock, .home = "/home/p", .env = &env};

  // Nothing learned yet: the block opens with the first three seed insights; the seeds are stored
  // once, as the owner's operator lessons under the owner's marker, so the owner's recall quotes
  // the other two as well, each insight once.
  const std::string seeds = "- [insight] " + operator_seed_insights()[0] + "\n- [insight] " +
                            operator_seed_insights()[1] + "\n- [insight] " + operator_seed_insights()[2];
  const std::string head = "## Operator Continuity\n\n### Prior lessons, solutions & mission checkpoints\n";
  const std::optional<std::string> first = build_operator_continuity(owner, "fix the tokenizer crash");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with(head + seeds + "\n")) << *first;
  for (const std::string& insight : operator_seed_insights()) {
    const size_t at = first->find("- [insight] " + insight);
    EXPECT_NE(at, std::string::npos) << insight << "\n" << *first;
    EXPECT_EQ(first->find("- [insight] " + insight, at + 1), std::string::npos)
        << "quoted twice: " << insight;
  }
  EXPECT_EQ(db::read_setting_row(db, kOwnerAccountId, "operator_insight_seed_v1"), "1");
  const size_t after_seeding = memory_rows(db);
  EXPECT_GE(after_seeding, 5u);
  (void)build_operator_continuity(owner, "fix the tokenizer crash");
  EXPECT_EQ(memory_rows(db), after_seeding) << "the seeds are stored once";
  const std::optional<std::string> bare = build_operator_continuity(other, "fix the tokenizer crash");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, head + seeds + std::string(kClosing));

  const db::MemoryAccess memory{db, &accounts.owner};
  ASSERT_TRUE(db::save_memory_entry(
      memory, accounts.owner.account_id, "operator", std::string("tok-fix"),
      "The tokenizer crash came from an unchecked index; bounds check fixed it.", "solutions", false));
  ASSERT_TRUE(db::save_memory_entry(memory, accounts.owner.account_id, "operator", std::string("tok-other"),
                                    "The tokenizer in /elsewhere/lib.rs was rewritten.", "lessons", false));
  ASSERT_TRUE(db::save_memory_entry(memory, accounts.owner.account_id, "sivo", std::string("preference_tone"),
                                    "Short answers", "facts", false));
  ASSERT_TRUE(db::save_memory_entry(memory, accounts.owner.account_id, "sivo", std::string("rating-1"),
                                    "User rated this response bad \xF0\x9F\x91\x8E: walls of text", "lessons",
                                    false));
  ASSERT_TRUE(db::upsert_autonomy_project(
      db, &accounts.owner,
      json{{"id", "p1"},
           {"name", "Compiler"},
           {"mission", "Ship a compiler."},
           {"status", "active"},
           {"progress_pct", 40},
           {"current_phase", "parsing"},
           {"data",
            {{"next_action", "finish the lexer"},
             {"quality_gates", json::array({{{"title", "Fuzzing"}, {"status", "passed"}, {"score", 8}},
                                            {{"id", "docs"}},
                                            {{"status", "open"}},
                                            {{"title", 7}, {"id", "numbered"}},
                                            {{"id", "g3"}},
                                            {{"id", "g4"}},
                                            {{"id", "g5"}},
                                            {{"id", "g6"}}})},
             {"style_contract", {{"tone", "plain"}}},
             {"daemon_ledger", json::array({"tick"})}}}}));
  db::ProjectTaskRow task;
  task.id = "t1";
  task.project_id = "p1";
  task.phase_id = "parsing";
  task.title = "Lexer";
  task.status = "in_progress";
  task.acceptance = R"(["tokens round-trip"])";
  ASSERT_TRUE(db::upsert_autonomy_project_task(db, &accounts.owner, task));
  db::ProjectTaskRow counted = task;
  counted.id = "t2";
  counted.title = "Counts";
  counted.status = "pending";
  counted.acceptance = "[3]";
  ASSERT_TRUE(db::upsert_autonomy_project_task(db, &accounts.owner, counted));
  ASSERT_TRUE(db::insert_autonomy_project_episode(db, &accounts.owner, clock, "p1", "milestone",
                                                  "Lexer passes its fuzz run", json::object()));

  const std::optional<std::string> block =
      build_operator_continuity(owner, "fix the tokenizer crash in /work/app/lex.rs");
  ASSERT_TRUE(block);
  const std::string expected_head =
      "## Operator Continuity\n\n### Your learned preferences (apply them by default)\n- Short answers\n\n"
      "### Prior lessons, solutions & mission checkpoints\n" +
      seeds + "\n";
  // The seeds recalled as the owner's lessons still count as memory lines of their own.
  EXPECT_TRUE(block->starts_with(expected_head)) << *block;
  for (const std::string line :
       {"- [solutions] The tokenizer crash came from an unchecked index; bounds check fixed it.\n",
        "- [mission] Compiler: Ship a compiler. Current phase: parsing. Progress: 40%. Next: finish the "
        "lexer\n",
        // Five gate lines: two gates have no text name and yield none, so lines come from past the fifth.
        "- [quality-gates] Fuzzing (passed, 8.0/10); docs (open, 0.0/10); g3 (open, 0.0/10); g4 (open, "
        "0.0/10); g5 (open, 0.0/10)\n",
        "- [style-contract] {\"tone\":\"plain\"}\n", "- [daemon-ledger] [\"tick\"]\n",
        "- [project-tasks] Lexer (in_progress, phase parsing; first gate: tokens round-trip); Counts (pending, "
        "phase parsing; first gate: )\n",
        "- [episode:p1:milestone] Lexer passes its fuzz run\n",
        "- [user-ratings] User response-rating preferences. Apply silently; do not mention ratings unless "
        "the "
        "user asks. Avoid repeating disliked response patterns: - User rated this response bad "
        "\xF0\x9F\x91\x8E: "
        "walls of text\n"})
    EXPECT_NE(block->find(line), std::string::npos) << line << "\n" << *block;
  EXPECT_EQ(block->find("/elsewhere/lib.rs"), std::string::npos) << "a memory of another folder is left out";
  EXPECT_LT(block->find("[solutions]"), block->find("[mission]"));
  EXPECT_LT(block->find("[mission]"), block->find("[episode:"));
  EXPECT_TRUE(block->ends_with(kClosing));

  // The other account has only the seed insights.
  EXPECT_EQ(build_operator_continuity(other, "fix the tokenizer crash in /work/app/lex.rs"), *bare);
}

TEST(OperatorContinuity, APackageSkillAppliesByItsRoleOrItsWords) {
  struct Case {
    std::string request;
    Tristate changes;
    std::string name, text;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"rename the variables", Tristate::unknown, "google_coding_standards", "", true},
      {"what is the weather like", Tristate::no, "google_coding_standards", "", false},
      {"what does this python script print", Tristate::no, "google_coding_standards", "", true},
      {"show me the dashboard", Tristate::no, "google_coding_standards", "", true},
      {"show the largest files in /var", Tristate::no, "google_coding_standards", "", false},
      {"create a landing site", Tristate::no, "app_builder", "", true},
      {"tell me a joke", Tristate::no, "app_builder", "", false},
      {"audit the login flow", Tristate::no, "code_reviewer", "", true},
      {"tidy the Tokenizer module", Tristate::no, "helpers", "Notes on tokenizer edge cases", true},
      {"tidy the lexer", Tristate::no, "helpers", "Notes on tokenizer edge cases", false},
      {"plan the trip", Tristate::no, "trip", "", true},
      {"plan the trip", Tristate::no, "travel", "Book the hotel early.", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(package_skill_applies(c.request, c.changes, c.name, c.text), c.applies)
        << c.request << " / " << c.name;
}

// The skills on disk: package skills found anywhere below the home's skill folder, quoted when
// they apply and counted as viewed; learned skills quoted when a word of the request names them.
TEST(OperatorContinuity, MatchingSkillsAreQuotedAndThePackageSkillsViewCounted) {
  db::testing::TwoAccountDb accounts;
  ManualClock clock;
  sivo::testing::TempDir home;
  using sivo::testing::write_file;
  write_file(home.path() / ".sivo" / "skills" / "deep" / "tokenizer_guide" / "SKILL.md",
             "# Tokenizer guide\nCheck every   index before slicing.");
  write_file(home.path() / ".sivo" / "skills" / "gardening" / "SKILL.md", "Water the plants.");
  write_file(home.path() / "learned" / "tokenizer-fixes.md", "Learned: bounds first.");
  write_file(home.path() / "learned" / "weather.md", "Learned: umbrellas.");
  MapEnv env{{"HOME", home.path().string()},
             {"SIVO_LEARNED_SKILLS_DIR", (home.path() / "learned").string()},
             {"SIVO_REPO_ROOT", home.path().string()}};
  const ContinuityInputs in{.db = *accounts.db,
                            .account = accounts.other.account_id,
                            .clock = clock,
                            .home = home.path().string(),
                            .env = &env,
                            .changes_files = Tristate::no};
  const std::optional<std::string> block = build_operator_continuity(in, "tidy the tokenizer crash handling");
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("\n- [skill:tokenizer_guide] # Tokenizer guide Check every index before slicing.\n"),
            std::string::npos)
      << *block;
  EXPECT_NE(block->find("\n- [skill] Learned: bounds first.\n"), std::string::npos) << *block;
  EXPECT_EQ(block->find("plants"), std::string::npos);
  EXPECT_EQ(block->find("umbrellas"), std::string::npos);
  auto views = [&] {
    auto writer = accounts.db->lock_database_connection();
    auto read = db::Statement::prepare(
        writer.get(), "SELECT view_count FROM skill_usage_stats WHERE id = 'tokenizer_guide'");
    return read && read->step().value_or(false) ? read->column_int64(0) : int64_t{0};
  };
  EXPECT_EQ(views(), 1);
  (void)build_operator_continuity(in, "tidy the tokenizer crash handling");
  EXPECT_EQ(views(), 2) << "each block that quotes it counts one view";
}

}  // namespace
}  // namespace sivo::operator_
