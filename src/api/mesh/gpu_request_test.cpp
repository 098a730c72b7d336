// What a prompt for another device's model sends, which power reports the last mesh status gives,
// and what the peer's reply is told as.
#include "api/mesh/gpu_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mesh/placement.h"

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
