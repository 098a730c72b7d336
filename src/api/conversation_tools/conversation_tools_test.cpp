// The pieces of the conversation tools that need no node: the Markdown export, choosing the
// learning a rating lands on, and the two forms of the chat project list.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/conversation_tools/chat_projects.h"
#include "api/conversation_tools/fork_export_routes.h"
#include "api/conversation_tools/rating_route.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::conversation_tools {
namespace {

using nlohmann::json;

TEST(ConversationExportMarkdown, LabelsEachRole) {
  const json messages = json::parse(R"([
    {"role":"user","content":"hi","created_at":"t1"},
    {"role":"assistant","content":"hello","created_at":"t2"},
    {"role":"system","content":"s","created_at":"t3"},
    {"role":"tool","content":"out","created_at":"t4"},
    {"content":"no role"}
  ])");
  EXPECT_EQ(export_markdown(7, "Trip", messages),
            "# Trip\n\nConversation ID: 7\n\n---\n\n"
            "### **User** (t1)\n\nhi\n\n---\n\n"
            "### **Sivo** (t2)\n\nhello\n\n---\n\n"
            "### **System** (t3)\n\ns\n\n---\n\n"
            "### tool (t4)\n\nout\n\n---\n\n"
            "### unknown ()\n\nno role\n\n---\n\n");
  EXPECT_EQ(export_markdown(8, "Empty", json::array()), "# Empty\n\nConversation ID: 8\n\n---\n\n");
}

TEST(RatingLearningStore, RatesTheNewestLearningOfTheConversation) {
  struct Case {
    const char* name;
    const char* store;
    int64_t conversation;
    int rating;
    bool rated;
    int rated_index;  // the learning that carries the rating
  };
  const Case cases[] = {
      {"greater timestamp wins",
       R"({"learnings":[{"conversation_id":5,"timestamp":"200"},{"conversation_id":5,"timestamp":"100"}]})",
       5, 1, true, 0},
      {"tie goes to the later one",
       R"({"learnings":[{"conversation_id":5,"timestamp":"100"},{"conversation_id":5,"timestamp":"100"}]})",
       5, -1, true, 1},
      {"an unreadable timestamp counts as 0",
       R"({"learnings":[{"conversation_id":5,"timestamp":"1"},{"conversation_id":5,"timestamp":"x"}]})", 5, 1,
       true, 0},
      {"other conversations are left alone",
       R"({"learnings":[{"conversation_id":6,"timestamp":"900"},{"conversation_id":5,"timestamp":"1"}]})", 5,
       1, true, 1},
      {"no learning of the conversation", R"({"learnings":[{"conversation_id":6,"timestamp":"1"}]})", 5, 1,
       false, -1},
      {"no store", "null", 5, 1, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json store = json::parse(c.store);
    const json before = store;
    EXPECT_EQ(rate_newest_learning(store, c.conversation, c.rating), c.rated);
    if (!c.rated) {
      EXPECT_EQ(store, before);
      continue;
    }
    for (size_t i = 0; i < store["learnings"].size(); ++i) {
      const json& learning = store["learnings"][i];
      if (static_cast<int>(i) == c.rated_index)
        EXPECT_EQ(learning["user_rating"], c.rating);
      else
        EXPECT_FALSE(learning.contains("user_rating"));
    }
  }
  // Rating again replaces the earlier rating.
  json store = json::parse(R"({"learnings":[{"conversation_id":5,"timestamp":"1","user_rating":1}]})");
  ASSERT_TRUE(rate_newest_learning(store, 5, -1));
  EXPECT_EQ(store["learnings"][0]["user_rating"], -1);
}

TEST(ChatProjectList, StoredInFieldOrderAnsweredInKeyOrder) {
  const std::vector<Project> projects = {{"proj_2", "B", {3, 4}, 9}, {"proj_1", "A", {}, 8}};
  EXPECT_EQ(stored_chat_projects(projects).dump(),
            R"([{"id":"proj_2","name":"B","conversation_ids":[3,4],"created_at":9},)"
            R"({"id":"proj_1","name":"A","conversation_ids":[],"created_at":8}])");
  EXPECT_EQ(serialize_project(projects).dump(),
            R"([{"conversation_ids":[3,4],"created_at":9,"id":"proj_2","name":"B"},)"
            R"({"conversation_ids":[],"created_at":8,"id":"proj_1","name":"A"}])");
  const std::vector<Project> back = parse_chat_projects(json::parse(stored_chat_projects(projects).dump()));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].conversation_ids, (std::vector<int64_t>{3, 4}));
  EXPECT_EQ(back[1].created_at, 8);
  for (const char* unreadable : {"{}", "[1]", R"([{"id":5,"name":"x"}])", "\"text\""})
    EXPECT_TRUE(parse_chat_projects(json::parse(unreadable)).empty()) << unreadable;
}

// A change starts from the stored list only when it reads whole; anything else is kept as it is.
TEST(ChatProjectList, AChangeNeverWritesOverAStoredListItCannotRead) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<size_t> projects;  // none: the change is refused
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"[]", 0},
      {R"([{"id":"proj_1","name":"A","conversation_ids":[],"created_at":8}])", 1},
      {"not json", std::nullopt},
      {"{}", std::nullopt},
      {R"([{"id":"proj_1","name":"A"},{"id":5,"name":"x"}])", std::nullopt},
  };
  sivo::testing::TempDir dir;
  const std::shared_ptr<db::Database> database = server::testing::open_db(dir.file("sivora.db"));
  db::SettingsKeyLocks locks;
  const ConversationToolsDeps deps{.database = database.get(), .locks = &locks};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(nothing stored)"));
    const std::optional<std::vector<Project>> start = projects_to_change(c.stored);
    ASSERT_EQ(start.has_value(), c.projects.has_value());
    if (start) {
      EXPECT_EQ(start->size(), *c.projects);
    }
    if (!c.stored) continue;
    ASSERT_TRUE(db::upsert_setting(*database, nullptr, 1, kProjectsKey, *c.stored));
    bool asked = false;
    const bool saved = change_chat_projects(deps, 1, [&](std::vector<Project>& projects) {
      asked = true;
      projects.push_back({"proj_9", "New", {}, 9});
      return true;
    });
    EXPECT_EQ(saved, c.projects.has_value());
    EXPECT_EQ(asked, c.projects.has_value());
    const std::optional<std::string> after = db::read_setting_row(*database, 1, kProjectsKey);
    if (c.projects) {
      EXPECT_EQ(load_chat_projects(deps, 1).size(), *c.projects + 1);
    } else {
      EXPECT_EQ(after, c.stored) << "the unreadable list is kept";
    }
  }
}

// Moving a conversation files it in the one project named and takes it out of the others.
TEST(ChatProjectList, AConversationMovesIntoOneProjectAtATime) {
  struct Case {
    const char* name;
    const char* target;
    int64_t conversation;
    bool moved;
    std::vector<std::vector<int64_t>> after;  // each project's conversation ids
  };
  const Case cases[] = {
      {"into an empty project", "proj_2", 7, true, {{3, 4}, {7}}},
      {"out of the project it was in", "proj_2", 3, true, {{4}, {3}}},
      {"into the project it is in: moved to its end", "proj_1", 3, true, {{4, 3}, {}}},
      {"an unknown project changes nothing", "proj_9", 3, false, {{3, 4}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Project> projects = {{"proj_1", "A", {3, 4}, 8}, {"proj_2", "B", {}, 9}};
    EXPECT_EQ(move_conversation_to_project(projects, c.target, c.conversation), c.moved);
    ASSERT_EQ(projects.size(), 2u);
    for (size_t i = 0; i < projects.size(); ++i) EXPECT_EQ(projects[i].conversation_ids, c.after[i]) << i;
  }
}

}  // namespace
}  // namespace sivo::api::conversation_tools
