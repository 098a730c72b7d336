// The flows list through the built binary: the background task list of the account's settings
// row joins the flows, each element with its fallbacks, and a row that is no list adds nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

json flows_of(uint16_t port, const std::string& key) {
  auto reply = http_request(port, "GET", "/api/flows", {{"X-Sivo-Local-Key", key}}, 20s);
  if (!reply || reply->status != 200) return json();
  return json::parse(reply->body, nullptr, false);
}

TEST(FlowRoutes, TheBackgroundTaskListJoinsTheFlowsWithItsFallbacks) {
  TempDir work;
  const uint16_t port = free_port();
  const fs::path data = work.path() / "data";
  NodeProcess node(headless_node_env(data, port, 0, {{"HOME", work.path().string()}}), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string key = read_local_key(data);
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(flows_of(port, key), (json{{"count", 0}, {"flows", json::array()}}));

  const json tasks = json::array({
      {{"id", "t1"}, {"name", "index the notes"}, {"status", "running"}},
      {{"name", "only a name"}},
      {{"id", "t3"}, {"status", "done"}},
      {{"id", 4}, {"name", "numeric id"}, {"status", "queued"}},
      "not an object",
  });
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "background_tasks", tasks.dump()));
  const json expected = json::array({
      {{"id", "bg_t1"},
       {"name", "index the notes"},
       {"progress", 50},
       {"status", "running"},
       {"type", "background"}},
      {{"id", "bg_only a name"},
       {"name", "only a name"},
       {"progress", 0},
       {"status", "pending"},
       {"type", "background"}},
      {{"id", "bg_t3"}, {"name", "unknown"}, {"progress", 100}, {"status", "done"}, {"type", "background"}},
      {{"id", "bg_numeric id"},
       {"name", "numeric id"},
       {"progress", 0},
       {"status", "queued"},
       {"type", "background"}},
      {{"id", "bg_unknown"},
       {"name", "unknown"},
       {"progress", 0},
       {"status", "pending"},
       {"type", "background"}},
  });
  EXPECT_EQ(flows_of(port, key), (json{{"count", 5}, {"flows", expected}}));

  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "background_tasks", R"({"id":"t1"})"));
  EXPECT_EQ(flows_of(port, key), (json{{"count", 0}, {"flows", json::array()}}));
}

}  // namespace
}  // namespace sivo::e2e
