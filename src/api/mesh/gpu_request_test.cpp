// What a prompt for another device's model sends, which power reports the last mesh status gives,
// and what the peer's reply is told as.
#include "api/mesh/gpu_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/lane_runtime_state.h"
#include "mesh/placement.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::mesh_routes {
namespace {

using nlohmann::json;

json power(bool has_battery, bool plugged, json pct) {
  return json{{"has_battery", has_battery}, {"plugged", plugged}, {"battery_pct", std::move(pct)},
              {"busy_with_person", false},  {"hot", false}};
}

TEST(GpuRequest, TheLocalLaneIsAskedNotToStreamOrThinkAndThePeerGetsOnlyTheChat) {
  EXPECT_EQ(gpu_request_chat_body("m", "hi", true),
            (json{{"model", "m"},
                  {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                  {"stream", false},
                  {"think", false}}));
  EXPECT_EQ(gpu_request_chat_body(kDefaultGpuRequestModel, "hi", false),
            (json{{"model", "qwen3.5:0.8b"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
}

// A prompt for this device is asked on its main lane only in its turn on the engine: while other work
// holds the engine past the prompt's limit nothing is sent and the failure is told, and once the
// engine is free the lane's answer comes back.
TEST(GpuRequest, APromptHereWaitsItsTurnOnTheEngine) {
  std::mutex mutex;
  size_t asked = 0;
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    {
      std::lock_guard lock(mutex);
      ++asked;
    }
    c.send_response(200, "application/json",
                    R"({"choices":[{"message":{"content":"from here","role":"assistant"}}]})");
  });
  const auto sent = [&] {
    std::lock_guard lock(mutex);
    return asked;
  };
  server::testing::TempDir dir;
  auto state = server::testing::make_state(server::testing::open_db((dir.path() / "t.db").string()));
  state->lanes->ports.main = lane.port();
  const json chat = gpu_request_chat_body("m", "hi", true);
  lanes::EngineTurnGate& gate = *state->lanes->turn_gates.gate(lane.port());
  {
    const std::optional<lanes::EngineTurn> busy = gate.try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    const json told = answer_on_this_device(*state, chat, "dev-1", std::chrono::milliseconds(30));
    const std::string failure =
        "the local model lane on port " + std::to_string(lane.port()) + " gave no turn within 30 ms";
    EXPECT_EQ(told, (json{{"error", failure}}));
    EXPECT_TRUE(capture.contains("[Mesh] " + failure));
    EXPECT_EQ(sent(), 0u) << "no prompt reaches an engine that is taken";
  }
  const json told = answer_on_this_device(*state, chat, "dev-1");
  EXPECT_EQ(told, (json{{"ok", true}, {"response", "from here"}, {"device_id", "dev-1"}}));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(gate.holding(), 0u) << "the turn is given back once the answer is read";
}

TEST(GpuRequest, OnlyReadablePowerReportsOfNamedPeersAreKept) {
  const json status = {{"peers",
                        {{{"device_id", "low"}, {"power", power(true, false, 35)}},
                         {{"device_id", "plugged"}, {"power", power(true, true, 35)}},
                         {{"device_id", 7}, {"power", power(false, true, nullptr)}},
                         {{"device_id", "garbled"}, {"power", {{"plugged", "yes"}}}},
                         {{"device_id", "silent"}}}}};
  const auto powers = last_known_peer_power(status);
  ASSERT_EQ(powers.size(), 2u);
  EXPECT_TRUE(last_known_peer_power(json::object()).empty());

  // The low battery is refused with its percentage; the same battery plugged in is asked.
  const auto low = mesh::describe_peer_power_refusal(mesh::summarize_peer_power(powers.at("low"), true), false, false);
  ASSERT_TRUE(std::holds_alternative<mesh::PlacementRefused>(low));
  EXPECT_NE(std::get<mesh::PlacementRefused>(low).reason.find("35%"), std::string::npos);
  const auto plugged =
      mesh::describe_peer_power_refusal(mesh::summarize_peer_power(powers.at("plugged"), true), false, false);
  EXPECT_FALSE(std::holds_alternative<mesh::PlacementRefused>(plugged));
}

TEST(GpuRequest, APeersFailureIsNeverToldAsSuccess) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
  };
  const std::string answer = R"({"choices":[{"message":{"content":"hi","role":"assistant"}}],"model":"m"})";
  const std::vector<Case> cases = {
      {200, answer, true, ""},
      {500, R"({"error":"engine down"})", false, "peer error: engine down"},
      {401, "", false, "peer error: its answer (status 401) could not be read"},
      {200, R"({"error":"The chat model isn't responding right now.","ok":false})", false,
       "peer error: The chat model isn't responding right now."},
      {403, R"({"detail":"no"})", false, "peer error: the device answered 403"},
  };
  for (const Case& c : cases) {
    const json told = gpu_request_peer_answer(c.status, c.body, "dev-b", "http://10.0.0.2:18000/");
    EXPECT_EQ(told["ok"], c.ok) << c.body;
    EXPECT_EQ(told["device_id"], "dev-b");
    EXPECT_EQ(told["endpoint"], "http://10.0.0.2:18000/") << "the endpoint as it was found";
    if (c.ok) {
      EXPECT_EQ(told["response"], json::parse(answer));
      EXPECT_FALSE(told.contains("error"));
    } else {
      EXPECT_EQ(told.value("error", ""), c.error) << c.body;
    }
  }
}

}  // namespace
}  // namespace sivo::api::mesh_routes
