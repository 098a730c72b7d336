#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/files/bootstrap_routes.h"

namespace sivo::api::files {
namespace {

using nlohmann::json;

// The next entry's id follows the largest integer id of the list, whatever its sign; entries
// without a usable id do not count.
TEST(WorkspaceList, TheNextIdFollowsTheLargestIntegerId) {
  struct Case {
    const char* list;
    int64_t id;
  };
  const Case cases[] = {
      {"[]", 1},
      {R"([{"id":2,"name":"a"},{"id":7,"name":"b"}])", 8},
      {R"([{"name":"no id"},{"id":"9"},{"id":4.5},{"id":3}])", 4},
      {R"([{"id":-5}])", -4},
      {R"([{"id":-5},{"id":-2}])", -1},
      {R"([{"id":"x"},{"name":"n"}])", 1},
      {R"([{"id":18446744073709551615},{"id":2}])", 3},
      {R"([5,{"id":1}])", 2},
      {R"({"id":4})", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(next_workspace_id(json::parse(c.list)), c.id) << c.list;
}

}  // namespace
}  // namespace sivo::api::files
