// A game that keeps failing the same way, through the built binary: the model writes a page that
// throws as it loads and then keeps claiming it done without changing it. Every claim is refused
// with the error the checks in Chromium found, and instead of looping until its script runs out
// or claiming success the run stops "partial", saying it made no progress and naming the error.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kConvergeModel = "scripted-operator.gguf";

// The game: a board drawn by a loop that calls what does not exist, so the page throws as it loads.
const std::string kBrokenGame =
    "<!doctype html>\n<html><head><title>Dodge</title></head><body>\n<h1>Dodge</h1>\n"
    "<canvas id=\"board\" width=\"320\" height=\"240\"></canvas>\n<p id=\"score\">Score: 0</p>\n"
    "<script>\nconst ctx = document.getElementById('board').getContext('2d');\nctx.fillStyle = '#123';\n"
    "ctx.fillRect(0, 0, 320, 240);\ngameLoop.begin(ctx);\n</script>\n</body></html>\n";

TEST(OperatorConverge, AGameThatKeepsFailingTheSameWayStopsPartialNamingTheFailure) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  // The page is written once; every later turn claims it done without changing it.
  std::vector<json> turns = {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
      "w", "write_file", {{"path", "index.html"}, {"content", kBrokenGame}})})};
  for (int i = 0; i < 24; ++i)
    turns.push_back(ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
        "d" + std::to_string(i), "task_complete", {{"summary", "The dodge game works."}})}));
  const json read = {{"makes", "game"},          {"interactive", true},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the game."}};
  ScriptedOperatorLane lane(kConvergeModel, turns, read);
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  // The lane answers by the turns a request carries: a compacted conversation would replay them.
  env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued =
      n.call("POST", "/api/operator", tokens.owner,
             json{{"task", "make a small dodge game index.html: press Start and dodge the falling blocks"},
                  {"model", kConvergeModel}}
                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 600s);
  ASSERT_TRUE(ended) << done.dump() << node.output();
  EXPECT_EQ(done["status"], "partial") << done.dump() << node.output();
  const std::string report = done.dump();
  EXPECT_NE(report.find("stopped without progress: "), std::string::npos) << report;
  EXPECT_NE(report.find("last problem: pageerror: gameLoop is not defined"), std::string::npos) << report;
  EXPECT_EQ(report.find("The dodge game works."), std::string::npos)
      << "the claim is not the closing: " << report;
  EXPECT_LT(lane.completions().size(), turns.size()) << "the run stopped before its script ran out";
}

}  // namespace
}  // namespace sivo::e2e
