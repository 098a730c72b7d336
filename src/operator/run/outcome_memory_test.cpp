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
  services.stores->store_learning(state, "solutions", "Successful operator pattern for 'x'.");
  EXPECT_EQ(db::testing::query_text(*state.database, "SELECT value FROM memory WHERE agent_id = 'operator'"),
            "Successful operator pattern for 'x'.");
  server::AppState without_database{server::AppStateInit{}};
  services.stores->store_learning(without_database, "lessons", "kept nowhere");  // no store: nothing happens
}

}  // namespace
}  // namespace sivo::operator_
