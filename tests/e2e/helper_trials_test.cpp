// Helper trials through the built node: the owner records an A/B trial and a language pilot, the
// verdict is logged and listed for every account, a guest records nothing, a report naming a field
// twice or an unknown helper changes nothing, and the ledger is one device-wide row.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(HelperTrialsOverHttp, TheOwnerRecordsAVerdictEveryAccountSeesIt) {
  TempDir work;
  const uint16_t port = free_port();
  NodeProcess node(headless_node_env(work.path() / "data", port), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 20s)) << node.output();
  const TwoAccountTokens tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty() || tokens.guest.empty()) << node.output();
  auto call = [&](const std::string& method, const std::string& path, const std::string& token,
                  const std::string& body = "") -> std::pair<int, json> {
    std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto reply = http_send(port, method, path, headers, body, 20s);
    if (!reply) return {0, nullptr};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  };
  const json trial = {{"helper", "memory"},
                      {"work_class", "Memory Judge"},
                      {"held_out_set_id", "inbox-40"},
                      {"with_helper", {{"runs", 10}, {"whole_task_successes", 6}, {"total_ms", 1000}}},
                      {"without_helper", {{"runs", 10}, {"whole_task_successes", 6}, {"total_ms", 1050}}}};

  EXPECT_EQ(call("POST", "/api/helpers/trial", tokens.guest, trial.dump()).first, 403);
  auto recorded = call("POST", "/api/helpers/trial", tokens.owner, trial.dump());
  ASSERT_EQ(recorded.second["ok"], true) << recorded.second;
  EXPECT_EQ(recorded.second["recorded"]["entry"]["verdict"], "does_not_earn_its_place");
  EXPECT_EQ(recorded.second["recorded"]["entry"]["work_class"], "memory_judge");
  EXPECT_TRUE(
      node.wait_for_line("[helpers] memory on memory_judge -> does_not_earn_its_place (whole-task success 6 "
                         "against 6 of 10 at a matched budget)",
                         5s))
      << node.output();
  auto pilot = call("POST", "/api/helpers/trial", tokens.owner,
                    R"({"pilot":{"helper":" router ","languages":["de"],"tasks_measured":20}})");
  ASSERT_EQ(pilot.second["ok"], true) << pilot.second;

  // Refused reports change nothing.
  EXPECT_EQ(call("POST", "/api/helpers/trial", tokens.owner, R"({"helper":"memory","helper":"tools"})")
                .second["ok"],
            false);
  EXPECT_EQ(call("POST", "/api/helpers/trial", tokens.owner, R"({"helper":"Tools"})").second["error"],
            "'Tools' is not one of the four helpers: router, tools, agentic, memory");

  for (const std::string& token : {tokens.owner, tokens.guest}) {
    auto listed = call("GET", "/api/helpers/trials", token);
    ASSERT_EQ(listed.first, 200);
    const json& helpers = listed.second["helpers"];
    ASSERT_EQ(helpers.size(), 4u) << listed.second;
    EXPECT_EQ(helpers[0]["pilot"]["languages"], json::array({"de"}));
    ASSERT_EQ(helpers[3]["measured"].size(), 1u);
    EXPECT_EQ(helpers[3]["measured"][0]["verdict"], "does_not_earn_its_place");
    EXPECT_EQ(helpers[3]["measured"][0]["held_out_set_id"], "inbox-40");
    EXPECT_TRUE(helpers[1]["measured"].empty());
  }
  EXPECT_EQ(read_node_column(work.path() / "data" / "sivora.db",
                             "SELECT user_id FROM settings WHERE key = 'helper_trial_ledger_v1'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace sivo::e2e
