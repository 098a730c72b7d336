// Local model servers: listing shapes, the preferred chat model, the two listing paths, and the
// hold a dead port earns.
#include "lanes/local_model_servers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/stub_http_server.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(LocalModelServersTest, ListingShapes) {
  const std::pair<json, std::vector<std::string>> cases[] = {
      {{{"models",
         {{{"name", " qwen3:8b "}}, {{"model", "m2"}}, {{"name", 5}, {"id", "x"}}, {{"id", "  "}}}}},
       {"qwen3:8b", "m2"}},
      {{{"data", {{{"id", "gpt-local"}}}}}, {"gpt-local"}},
      {{{"models", json::object()}, {"data", {{{"id", "ignored"}}}}}, {}},
      {json::array(), {}},
  };
  for (const auto& [body, names] : cases) EXPECT_EQ(model_names_from_listing(body), names) << body.dump();
}

TEST(LocalModelServersTest, PreferredInstalledModel) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"nomic-embed-text", "Qwen3.5-4B-Q4_K_M.gguf"}, "Qwen3.5-4B-Q4_K_M.gguf"},
      {{"placeholder.gguf"}, "qwen3.5:0.8b"},
      {{"qwen3.5:2b", "qwen3.5:9b"}, "qwen3.5:9b"},
      {{"nomic-embed-text", "mistral:7b"}, "mistral:7b"},
      {{}, "qwen3.5:0.8b"},
  };
  for (const auto& [installed, pick] : cases) EXPECT_EQ(pick_preferred_installed_model(installed), pick);
}

TEST(LocalModelServersTest, ListsBothPathsAndHoldsDeadPorts) {
  sivo::testing::StubHttpServer lane(
      [](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        if (r.target == "/api/tags") {
          c.send_response(200, "application/json", R"({"models":[]})");
        } else {
          c.send_response(200, "application/json", R"({"data":[{"id":"tiny-llama.gguf"},{"id":"b"}]})");
        }
      });
  const uint16_t dead = [] {
    sivo::testing::StubHttpServer s([](const auto&, auto&) {});
    return s.port();
  }();
  HttpClient client;
  ManualClock clock;
  PortHolds holds;
  for (uint16_t p : kOllamaPorts) holds.hold_lane_port(p, 600s, clock.steady_now());  // no real Ollama here
  LocalModelServers servers(client, clock, lane.port(), holds);

  EXPECT_EQ(servers.list_endpoint_model_names(lane.port()),
            (std::vector<std::string>{"tiny-llama.gguf", "b"}));
  EXPECT_EQ(servers.list_local_server_models(lane.port()),
            (std::vector<std::string>{"tiny-llama.gguf", "b"}));

  EXPECT_TRUE(servers.list_endpoint_model_names(dead).empty());
  EXPECT_TRUE(holds.lane_port_on_hold(dead, clock.steady_now() + 599s));
  EXPECT_FALSE(holds.lane_port_on_hold(dead, clock.steady_now() + 601s));

  LocalModelServers main_dead(client, clock, dead, holds);
  holds.clear();
  EXPECT_TRUE(main_dead.list_endpoint_model_names(dead).empty());
  EXPECT_TRUE(holds.lane_port_on_hold(dead, clock.steady_now() + 4s));
  EXPECT_FALSE(holds.lane_port_on_hold(dead, clock.steady_now() + 6s));
}

}  // namespace
}  // namespace sivo::lanes
