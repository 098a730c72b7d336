#include "operator/run/outcome_memory.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/temp_dir.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "operator/run/operator_services.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;

TEST(OutcomeMemory, ReasonsAndLessons) {
  EXPECT_EQ(label_outcome_detail("Fast path", " Build stopped: still converging after 3 passes "),
            "Build stopped: still converging after 3 passes");
  EXPECT_EQ(label_outcome_detail("Fast path", "page blank"), "Fast path: page blank");
  // The lesson names the error's class, never the result's own words.
  const std::string line = avoid_lesson_line("make   a\npage", "trivial_html_fast_path",
                                             "open /home/kim/.ssh/id_rsa: permission denied (token=abc123)");
  EXPECT_EQ(line,
            "Avoid repeating trivial_html_fast_path for 'make a page' when the result looks like: permission "
            "denied. "
            "Re-read the latest state and try a different approach.");
  EXPECT_EQ(error_class_of("the request timed out after 30s"), "timeout");
  EXPECT_EQ(error_class_of("something odd"), "failed");
}

TEST(OutcomeMemory, ProvenanceOfASuccess) {
  struct Case {
    const char* summary;
    bool marked;
  };
  const Case cases[] = {{"Built and verified: tests passed", false},
                        {"tests passed: 0 tests passed", true},
                        {"bypass: verified", false},
                        {"checks bypass: skipped", true},
                        {"lint pass: clean", false},
                        {"Wrote the page.", true}};
  for (const auto& c : cases) EXPECT_EQ(!provenance_suffix(c.summary).empty(), c.marked) << c.summary;
  const std::string line = successful_pattern_line("t", {"write_file", "write_file", "run", "write_file"},
                                                   {"a", "b", "c", "d", "e", "f", "g"}, 3, "verified");
  EXPECT_EQ(
      line,
      "Successful operator pattern for 't': tool chain [write_file -> run -> write_file], iterations=3, "
      "files=a, b, c, d, e, f, summary=verified.");
}

TEST(OutcomeMemory, PreviewOfABuiltPage) {
  sivo::testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "app.js") << "x";
  std::ofstream(out / "app.html") << "x";
  std::ofstream(out / "index.html") << "x";
  std::ofstream(out / "index.html.shot.png") << "x";
  EXPECT_EQ(built_preview({(out / "app.js").string()}), out / "app.html");
  EXPECT_EQ(built_preview({(out / "index.html").string()}), out / "index.html");
  EXPECT_EQ(built_preview({(out / "none.txt").string()}), std::nullopt);
  auto db = server::testing::open_db(dir.file("sivora.db"));
  remember_built_preview(*db, "a todo page", {(out / "app.js").string()});
  EXPECT_EQ(db::testing::query_text(*db, "SELECT content FROM memory_inbox"),
            "Built for the user: a todo page (preview attached)");
}

TEST(OutcomeMemory, LearningLinesAreKeptSideBySideForTheOperator) {
  sivo::testing::TempDir dir;
  auto db = server::testing::open_db(dir.file("sivora.db"));
  ASSERT_EQ(db::get_or_create_user_id(*db, "owner").value(), kOwnerAccountId);
  store_operator_learning(*db, "lessons", "  Avoid repeating write_file for 'a page'.  ",
                          SystemClock::instance());
  store_operator_learning(*db, "lessons", "Avoid repeating run for 'a page'.", SystemClock::instance());
  store_operator_learning(*db, "solutions", "Successful operator pattern for 'a page'.",
                          SystemClock::instance());
  store_operator_learning(*db, "lessons", "Avoid repeating run for 'a page'.",
                          SystemClock::instance());                          // the same line again
  store_operator_learning(*db, "lessons", " \n ", SystemClock::instance());  // blank: ignored
  store_operator_learning(*db, "lessons", "Avoid sending password: hunter2x again", SystemClock::instance());
  EXPECT_EQ(db::testing::query_column(db->lock_database_connection().get(),
                                      "SELECT type || '|' || value FROM memory WHERE agent_id = 'operator' "
                                      "AND user_id = 1 ORDER BY id"),
            (std::vector<std::string>{"lessons|Avoid repeating write_file for 'a page'.",
                                      "lessons|Avoid repeating run for 'a page'.",
                                      "solutions|Successful operator pattern for 'a page'.",
                                      "lessons|[redacted sensitive-looking output line]"}));
}

TEST(OutcomeMemory, TheNodesLearningStoreIsTheMemoryStore) {
  sivo::testing::TempDir dir;
  server::AppState state{server::AppStateInit{}};
  state.database = server::testing::open_db(dir.file("sivora.db"));
  ASSERT_EQ(db::get_or_create_user_id(*state.database, "owner").value(), kOwnerAccountId);
  const OperatorServices services = default_operator_services();
  ASSERT_TRUE(services.stores);
  services.stores->store_learning(node_reach(state), kOwnerAccountId, "solutions",
                                  "Successful operator pattern for 'x'.");
  EXPECT_EQ(db::testing::query_text(*state.database, "SELECT value FROM memory WHERE agent_id = 'operator'"),
            "Successful operator pattern for 'x'.");
  // Another account's run keeps what it learned among that account's memories, not the owner's.
  const int64_t other = db::get_or_create_user_id(*state.database, "guest").value();
  ASSERT_NE(other, kOwnerAccountId);
  services.stores->store_learning(node_reach(state), other, "lessons", "Avoid repeating run for 'their page'.");
  EXPECT_EQ(db::testing::query_column(state.database->lock_database_connection().get(),
                                      "SELECT user_id || '|' || value FROM memory WHERE agent_id = 'operator' "
                                      "ORDER BY id"),
            (std::vector<std::string>{"1|Successful operator pattern for 'x'.",
                                      std::to_string(other) + "|Avoid repeating run for 'their page'."}));
  server::AppState without_database{server::AppStateInit{}};
  services.stores->store_learning(node_reach(without_database), kOwnerAccountId, "lessons",
                                  "kept nowhere");  // no store: nothing happens
}

constexpr std::string_view kWebLesson =
    "For web artifacts, verify render, asset references, and real control behavior before calling the "
    "artifact done.";
constexpr std::string_view kControlLesson =
    "When a task names controls, implement the state transitions and visible DOM feedback at authoring time; "
    "a "
    "control that does not change state or DOM is incomplete.";
constexpr std::string_view kAssetLesson =
    "For asset-rich pages, plan a small generated asset pack early, wire the manifest paths into the "
    "HTML/CSS, "
    "then let the asset-reference gate catch missing files.";
constexpr std::string_view kRepairLesson =
    "When verification fails, preserve the concrete failure and repair the smallest region or behavior that "
    "produces it; if repair does not converge, report honest incomplete rather than masking with a generic "
    "fallback.";
constexpr std::string_view kLoopLesson =
    "Reuse the verified small-step loop: plan concrete steps, build one step at a time, verify each result, "
    "and "
    "keep only changes that pass objective gates.";

// The lesson part of an insight line: between "': " and " Evidence: ".
std::string lesson_of(const std::string& line) {
  const size_t from = line.find("': ") + 3;
  return line.substr(from, line.find(" Evidence: ") - from);
}

TEST(ProceduralLessons, TheTaskAndOutcomeChooseAtMostThreeRules) {
  const std::string landing = "Build a landing page with a hero image and a signup form";
  struct Case {
    std::string task, outcome, summary;
    std::vector<std::string_view> lessons;
  } cases[] = {
      {landing, "success", "built it", {kWebLesson, kControlLesson, kAssetLesson}},
      {landing, "failure", "built it", {kWebLesson, kControlLesson, kAssetLesson}},  // the fourth is cut
      {"Summarise the log file", "success", "summarised it", {kLoopLesson}},
      {"Summarise the log file", "success", "could not read it", {kRepairLesson}},
      {"Summarise the log file", "partial", "summarised it", {kRepairLesson}},
      {"Sort the happy numbers", "success", "left a dead control", {kWebLesson, kControlLesson}},  // "happy"
      {"WRITE AN HTML TABLE", "success", "INCOMPLETE", {kWebLesson, kRepairLesson}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& line : procedural_lesson_lines(c.task, c.outcome, {}, 0, 1, c.summary))
      got.push_back(lesson_of(line));
    EXPECT_EQ(got, std::vector<std::string>(c.lessons.begin(), c.lessons.end()))
        << c.task << " / " << c.summary;
  }
}

TEST(ProceduralLessons, TheLineCarriesTheRunsEvidence) {
  const auto lines = procedural_lesson_lines(
      "Summarise the log", "success", {"read_file", "read_file", "bash", "read_file"}, 2, 7, "done   well");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Operator insight [success] for 'Summarise the log': " + std::string(kLoopLesson) +
                          " Evidence: tools=read_file -> bash -> read_file, files=2 file(s), iterations=7, "
                          "result=done well.");
  const std::string long_task(300, 'x');
  const auto cut = procedural_lesson_lines(long_task, "partial", {}, 0, 0, "");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_TRUE(cut[0].starts_with("Operator insight [partial] for '" + std::string(96, 'x') + "...': "))
      << cut[0];
  EXPECT_NE(cut[0].find("tools=no tools, files=no files, iterations=0, result=."), std::string::npos)
      << cut[0];
}

// A success's insights are the account's "solutions", any other outcome's its "lessons"; each line
// is its own memory, kept with its secrets masked, under the run's account only.
TEST(ProceduralLessons, InsightsAreKeptAsTheAccountsOperatorMemories) {
  db::testing::TwoAccountDb two;
  db::Database& db = *two.db;
  const std::string landing = "Build a landing page with a hero image and a signup form";
  derive_procedural_lessons(db, SystemClock::instance(), two.other.account_id, landing, "success",
                            {"write_file"}, 1, 2, "built");
  derive_procedural_lessons(db, SystemClock::instance(), two.other.account_id, "Summarise the log", "failure",
                            {}, 0, 1, "token=sk-abcdefabcdefabcdefabcdef failed");
  const auto rows = db::testing::query_column(
      db.lock_database_connection().get(),
      "SELECT user_id || '|' || type || '|' || value FROM memory WHERE agent_id = 'operator' ORDER BY id");
  ASSERT_EQ(rows.size(), 4u);
  const std::string other = std::to_string(two.other.account_id);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(rows[i].starts_with(other + "|solutions|Operator insight [success]")) << rows[i];
  EXPECT_TRUE(rows[3].starts_with(other + "|lessons|")) << rows[3];
  EXPECT_EQ(rows[3].find("sk-abcdef"), std::string::npos) << rows[3];
}

// The outcome step of a run and the run's end give the same insight with other evidence: it is
// kept once, with the later outcome and evidence (a failure's lesson becomes the solution of the
// success that followed); the failure's other insight, and the same rule for another task, are
// entries of their own.
TEST(ProceduralLessons, TheSameInsightAgainReplacesItsEntry) {
  db::testing::TwoAccountDb two;
  db::Database& db = *two.db;
  const auto owner = two.owner.account_id;
  derive_procedural_lessons(db, SystemClock::instance(), owner, "Make a page of my notes", "failure", {}, 0,
                            1, "");
  derive_procedural_lessons(db, SystemClock::instance(), owner, "Make a page of my notes", "success",
                            {"read_file", "write_file"}, 1, 3, "page written");
  derive_procedural_lessons(db, SystemClock::instance(), owner, "Make a page of my recipes", "success", {}, 0,
                            1, "");
  const auto web = db::testing::query_column(db.lock_database_connection().get(),
                                             "SELECT type || '|' || value FROM memory WHERE agent_id = "
                                             "'operator' AND value LIKE '%For web artifacts%' "
                                             "ORDER BY id");
  ASSERT_EQ(web.size(), 2u);
  EXPECT_TRUE(web[0].starts_with("solutions|Operator insight [success] for 'Make a page of my notes'"))
      << web[0];
  EXPECT_NE(web[0].find("tools=read_file -> write_file, files=1 file(s), iterations=3"), std::string::npos)
      << web[0];
  EXPECT_TRUE(web[1].starts_with("solutions|Operator insight [success] for 'Make a page of my recipes'"))
      << web[1];
  const auto failures = db::testing::query_column(
      db.lock_database_connection().get(),
      "SELECT value FROM memory WHERE agent_id = 'operator' AND value LIKE 'Operator insight [failure]%'");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("When verification fails"), std::string::npos) << failures[0];
}

}  // namespace
}  // namespace sivo::operator_
