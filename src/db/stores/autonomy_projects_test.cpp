// Autonomy project rows on a real database file: defaults, clamping, replacing saves, other
// accounts' rows, and episode ids.
#include "db/stores/autonomy_projects.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;
using namespace testing;  // the folder's test helpers

struct ProjectDb : testing::TwoAccountDb {
  std::string row(const std::string& id) {
    return query_text(
        db->lock_database_connection().get(),
        "SELECT name || '|' || mission || '|' || status || '|' || progress_pct || '|' || current_phase || "
        "'|' || data || '|' || user_id FROM autonomy_projects WHERE id = '" +
            id + "'");
  }
};

TEST(AutonomyProjects, MembersDefaultsAndClamping) {
  ProjectDb t;
  struct Case {
    json project;
    std::string row;
  };
  const Case cases[] = {
      {{{"id", " p "}}, "Long-horizon project||active|0||{}|1"},
      {{{"id", "p"}, {"name", "  "}, {"progress_pct", 150}, {"data", nullptr}}, "||active|100||null|1"},
      {{{"id", "p"}, {"name", 5}, {"progress_pct", -5}, {"data", json::array({1})}},
       "Long-horizon project||active|0||[1]|1"},
      {{{"id", "p"}, {"progress_pct", 42.5}, {"status", " paused "}, {"mission", " m "}},
       "Long-horizon project|m|paused|0||{}|1"},
      {{{"id", "p"}, {"progress_pct", "42"}, {"current_phase", "build"}},
       "Long-horizon project||active|0|build|{}|1"},
  };
  for (const Case& c : cases) {
    auto id = upsert_autonomy_project(*t.db, &t.owner, c.project);
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(*id, "p");
    EXPECT_EQ(t.row("p"), c.row) << c.project.dump();
  }
  for (const json& bad : {json{{"id", "   "}}, json{{"id", 7}}, json::object()})
    EXPECT_EQ(upsert_autonomy_project(*t.db, &t.owner, bad).error().message, "project id is required");

  ASSERT_TRUE(upsert_autonomy_project(*t.db, &t.other, json{{"id", "p"}, {"name", "stolen"}}).has_value());
  EXPECT_EQ(t.row("p"), "Long-horizon project||active|0|build|{}|1")
      << "another account's save leaves it alone";
}

TEST(AutonomyProjects, EpisodesNeedSummaryAndProject) {
  ProjectDb t;
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123)));
  ASSERT_TRUE(upsert_autonomy_project(*t.db, &t.owner, json{{"id", "p"}}).has_value());
  auto id =
      insert_autonomy_project_episode(*t.db, &t.owner, clock, "p", "checkpoint", "  done  ", json{{"k", 1}});
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_TRUE(std::regex_match(*id, std::regex("episode_1700000000123_[0-9a-f]{16}"))) << *id;
  EXPECT_EQ(query_text(t.db->lock_database_connection().get(),
                       "SELECT summary || data FROM autonomy_project_episodes"),
            "done{\"k\":1}");
  EXPECT_EQ(insert_autonomy_project_episode(*t.db, &t.owner, clock, "p", "k", "  ", json{}).error().message,
            "episode summary is required");
  EXPECT_FALSE(insert_autonomy_project_episode(*t.db, &t.owner, clock, "nope", "k", "s", json{}).has_value());
  EXPECT_FALSE(
      insert_autonomy_project_episode(*t.db, &t.owner, clock, "p", "checkpoint", "done", json{}).has_value())
      << "the same episode in the same millisecond collides";
}

}  // namespace
}  // namespace sivo::db
