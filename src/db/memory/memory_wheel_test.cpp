// The memory wheel on a real database file: subtree totals, which sections are listed, the
// unfiled count by scope, and the branch listing's depth, limit and type filter.
#include <gtest/gtest.h>

#include <string>

#include "core/env.h"
#include "db/memory/memory_entries.h"
#include "db/memory/memory_sections.h"
#include "db/statement.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;
using testing::FreshDbTest;

class MemoryWheelTest : public FreshDbTest {
 protected:
  MemoryWheelTest() { (void)get_or_create_user_id(*db_, "owner"); }
  MapEnv env_;
  MemoryAccess mem() { return MemoryAccess{*db_, nullptr, &env_}; }
  int64_t save(std::string_view value, std::string_view type = "facts", std::string_view agent = "global") {
    return save_memory_entry(mem(), 1, agent, std::nullopt, value, type, false).value();
  }
  int64_t section(std::string_view scope, std::string_view name, std::optional<int64_t> parent = std::nullopt) {
    return ensure_memory_section(mem(), scope, name, parent).value();
  }
  void sql(const std::string& statement) {
    auto writer = db_->lock_database_connection();
    ASSERT_TRUE(Statement::prepare(writer.get(), statement).value().run());
  }
};

TEST_F(MemoryWheelTest, TotalsWalkUpTheTreeAndOnlyLiveOrFreshSectionsAreListed) {
  const int64_t projects = section("general", "projects");
  const int64_t web = section("general", "web apps", projects);
  const int64_t deep = section("general", "deep", web);
  (void)section("general", "empty child", projects);
  const int64_t old = section("general", "old");
  const int64_t fresh = section("general", "fresh");
  const int64_t work = section("work", "tasks");
  ASSERT_TRUE(set_memory_section(mem(), save("nested note"), deep));
  ASSERT_TRUE(set_memory_section(mem(), save("work note", "facts", "work"), work));
  (void)save("unfiled general");
  (void)save("unfiled work", "facts", "work");
  sql("UPDATE memory_sections SET created_at = datetime('now','-5 days') WHERE id = " + std::to_string(old));

  const json wheel = load_memory_wheel(mem(), "general").value();
  EXPECT_EQ(wheel["scope"], "general");
  // The grandchild's entry counts for the top-level section and for the child in between; the
  // empty child is not listed, the old empty section not at all, the new empty one with 0.
  const json expected = json::array(
      {{{"id", projects},
        {"name", "projects"},
        {"members", 1},
        {"scope", "general"},
        {"subsections", json::array({{{"id", web}, {"name", "web apps"}, {"members", 1}}})}},
       {{"id", fresh}, {"name", "fresh"}, {"members", 0}, {"scope", "general"}, {"subsections", json::array()}}});
  EXPECT_EQ(wheel["sections"], expected);
  EXPECT_EQ(wheel["unfiled"], 1);

  const json all = load_memory_wheel(mem(), " ALL ").value();
  EXPECT_EQ(all["scope"], " ALL ");
  ASSERT_EQ(all["sections"].size(), 3u);
  EXPECT_EQ(all["sections"][2]["id"], fresh);
  EXPECT_EQ(all["unfiled"], 2);
  EXPECT_EQ(load_memory_wheel(mem(), "work").value()["unfiled"], 1);
}

TEST_F(MemoryWheelTest, TheBranchHoldsTheSectionAndItsDescendantsUpToItsLimit) {
  const int64_t top = section("general", "top");
  const int64_t child = section("general", "child", top);
  const int64_t other = section("general", "other");
  const int64_t in_top = save("in top", "lessons");
  const int64_t in_child = save("in child");
  const int64_t in_other = save("in other", "lessons");
  ASSERT_TRUE(set_memory_section(mem(), in_top, top));
  ASSERT_TRUE(set_memory_section(mem(), in_child, child));
  ASSERT_TRUE(set_memory_section(mem(), in_other, other));
  // Newest first: in_child, then in_other, then in_top.
  sql("UPDATE memory SET updated_at = '2026-01-01 00:00:0' || (id - " + std::to_string(in_top) + ")");
  sql("UPDATE memory SET updated_at = '2026-01-02' WHERE id = " + std::to_string(in_child));

  auto ids = [](const std::vector<json>& records) {
    std::vector<int64_t> out;
    for (const auto& r : records) out.push_back(r["id"].get<int64_t>());
    return out;
  };
  auto branch = [&](std::optional<std::string> type, std::optional<int64_t> at, uint32_t limit) {
    return ids(load_memory_wheel_branch(mem(), 1, type, std::nullopt, at, limit).value());
  };
  EXPECT_EQ(branch(std::nullopt, top, 50), (std::vector<int64_t>{in_child, in_top}));
  EXPECT_EQ(branch(std::nullopt, std::nullopt, 50), (std::vector<int64_t>{in_child, in_other, in_top}));
  EXPECT_EQ(branch(" all ", std::nullopt, 0), (std::vector<int64_t>{in_child}));
  // The type filter applies after the limit: of the two newest entries only one is a lesson.
  EXPECT_EQ(branch("lesson", std::nullopt, 2), (std::vector<int64_t>{in_other}));
  EXPECT_EQ(branch("lessons", std::nullopt, 3), (std::vector<int64_t>{in_other, in_top}));
  const json record = load_memory_wheel_branch(mem(), 1, std::nullopt, std::nullopt, child, 5).value().at(0);
  EXPECT_EQ(record["section"], "child");
  EXPECT_EQ(record["section_scope"], "general");
  EXPECT_EQ(record["section_id"], child);
  EXPECT_EQ(record["score"], 1.0);
}

}  // namespace
}  // namespace sivo::db
