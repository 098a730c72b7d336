#include "db/stores/agent_todos.h"

#include <gtest/gtest.h>

namespace sivo::db {
namespace {

TEST(AgentTodos, ReadOnlyWholeListsAndWriteTheirOwnForm) {
  const std::string stored =
      R"([{"id":"todo_1","description":"water the plants","priority":"high","agent":"sivo","status":"pending","created_at":5,"extra":1}])";
  const auto list = parse_agent_todo_list(stored);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].description, "water the plants");
  EXPECT_EQ(
      serialize_agent_todo_list(*list),
      R"([{"id":"todo_1","description":"water the plants","priority":"high","agent":"sivo","status":"pending","created_at":5}])");
  EXPECT_EQ(parse_agent_todo_list("[]")->size(), 0u);
  for (const char* bad :
       {"not json", "{}", R"([{"id":"x"}])",
        R"([{"id":"a","description":"d","priority":"p","agent":"a","status":"s","created_at":-1}])",
        R"([{"id":"a","description":"d","priority":"p","agent":"a","status":"s","created_at":"5"}])"})
    EXPECT_FALSE(parse_agent_todo_list(bad)) << bad;
  EXPECT_EQ(new_agent_todo_id(1700000000, 1234), "todo_1700000000234");
}

}  // namespace
}  // namespace sivo::db
