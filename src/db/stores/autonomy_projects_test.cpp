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

  // Another account's save is refused, not reported as saved, and leaves the row alone.
  const auto stolen = upsert_autonomy_project(*t.db, &t.other, json{{"id", "p"}, {"name", "stolen"}});
  ASSERT_FALSE(stolen.has_value());
  EXPECT_EQ(stolen.error().message, "project id belongs to another account");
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

TEST(AutonomyProjects, ListsTasksAndEpisodesAreEachAccountsOwn) {
  ProjectDb t;
  ManualClock clock;
  for (const auto& [id, status] : std::initializer_list<std::pair<const char*, const char*>>{
           {"done1", "done"}, {"other1", "archived"}, {"active1", "active"}, {"paused1", "paused"}})
    ASSERT_TRUE(upsert_autonomy_project(*t.db, &t.owner, json{{"id", id}, {"status", status}, {"data", "not an object"}}));
  const auto listed = list_autonomy_projects(*t.db, &t.owner);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::string> order;
  for (const auto& p : *listed) order.push_back(p["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"active1", "paused1", "done1", "other1"}));
  EXPECT_EQ((*listed)[0]["data"], json::object()) << "a document that is not an object reads as {}";
  EXPECT_EQ(list_autonomy_projects(*t.db, &t.other)->size(), 0u);

  for (const auto& [id, status, priority] : std::initializer_list<std::tuple<const char*, const char*, int>>{
           {"t_done", "done", 1}, {"t_pending_late", "pending", 20}, {"t_pending", "pending", 10},
           {"t_running", "in_progress", 90}})
    ASSERT_TRUE(upsert_autonomy_project_task(
        *t.db, &t.owner, ProjectTaskRow{.id = id, .project_id = "active1", .title = id, .status = status, .priority = priority}));
  const auto listed_tasks = list_autonomy_project_tasks(*t.db, &t.owner, "active1", 10);
  ASSERT_TRUE(listed_tasks.has_value());
  std::vector<std::string> tasks;
  for (const auto& task : *listed_tasks) tasks.push_back(task["id"]);
  EXPECT_EQ(tasks, (std::vector<std::string>{"t_running", "t_pending", "t_pending_late", "t_done"}));
  // A limit is bound as it is: 0 gives none, a negative one every row; no project: all the account's.
  const struct {
    const char* project;
    int64_t limit;
    size_t rows;
  } limits[] = {{"active1", 2, 2}, {"active1", 0, 0}, {"active1", -1, 4}, {"", -1, 4}, {"", 3, 3},
                {"paused1", -1, 0}};
  for (const auto& c : limits)
    EXPECT_EQ(list_autonomy_project_tasks(*t.db, &t.owner, c.project, c.limit)->size(), c.rows)
        << c.project << " " << c.limit;
  EXPECT_EQ(list_autonomy_project_tasks(*t.db, &t.other, "", -1)->size(), 0u);

  // Another account writes into none of the owner's projects and takes none of its task ids.
  EXPECT_EQ(upsert_autonomy_project_task(*t.db, &t.other, ProjectTaskRow{.id = "x", .project_id = "active1", .title = "x"})
                .error()
                .message,
            "project not found");
  ASSERT_TRUE(upsert_autonomy_project(*t.db, &t.other, json{{"id", "theirs"}}));
  EXPECT_EQ(upsert_autonomy_project_task(*t.db, &t.other, ProjectTaskRow{.id = "t_done", .project_id = "theirs", .title = "x"})
                .error()
                .message,
            "task id belongs to another account");
  EXPECT_EQ(list_autonomy_project_tasks(*t.db, &t.owner, "active1", 10)->at(3)["title"], "t_done");
  EXPECT_EQ(insert_autonomy_project_episode(*t.db, &t.other, clock, "active1", "k", "s", json{}).error().message,
            "project not found");
  ASSERT_TRUE(insert_autonomy_project_episode(*t.db, &t.owner, clock, "active1", "k", "first", json{}));
  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(insert_autonomy_project_episode(*t.db, &t.owner, clock, "paused1", "k", "second", json{}));
  EXPECT_EQ(list_autonomy_project_episodes(*t.db, &t.owner, "", 10)->size(), 2u);
  EXPECT_EQ(list_autonomy_project_episodes(*t.db, &t.owner, "", -1)->size(), 2u);
  EXPECT_EQ(list_autonomy_project_episodes(*t.db, &t.owner, "", 0)->size(), 0u);
  EXPECT_EQ(list_autonomy_project_episodes(*t.db, &t.owner, "active1", 10)->at(0)["summary"], "first");
  EXPECT_EQ(list_autonomy_project_episodes(*t.db, &t.other, "", 10)->size(), 0u);
}

}  // namespace
}  // namespace sivo::db
