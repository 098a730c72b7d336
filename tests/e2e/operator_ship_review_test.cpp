// The agentic reviewer's second opinion through the built binary: with the kernel's steer switch
// on, the node brings up its agentic lane as its own child (the scripted stand-in engine, on the
// port it is told, with a per-launch key) when the model calls task_complete on a page the other
// gates let through. The reviewer objects and grounds its objection on a line of the gate output;
// the first objection refuses the completion and reaches the model's next turn, the same objection
// again is accepted (the run ships done with no further turn), and both reviews are logged in the
// node's data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

constexpr const char* kReviewModel = "scripted-operator.gguf";
constexpr const char* kGap = "the opening hours were never checked against the shop's sign";
constexpr const char* kGateLine = "code-verify: (no compilable code artifact was checked)";

const std::string kPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Crumb and "
    "Crust</title>\n"
    "<style>body { font-family: sans-serif; margin: 0 auto; max-width: 40rem; padding: 1rem; color: #111; "
    "background: #fff; }</style>\n</head>\n<body>\n<h1>Crumb and Crust bakery</h1>\n"
    "<p>We bake sourdough, rye and cinnamon buns every morning.</p>\n"
    "<p>Open daily from 7 to 15 on Mill Street 4.</p>\n</body>\n</html>\n";

std::vector<json> lines_of(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line, nullptr, false));
  return out;
}

TEST(OperatorShipReview, TheReviewersGroundedObjectionRefusesOnceAndTheSameObjectionAgainIsAccepted) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  fs::create_directories(data / "models");
  std::ofstream(data / "models" / "agentic.gguf") << "GGUF";
  const fs::path engine = work.path() / "engine" / "llama-server";
  fs::create_directories(engine.parent_path());
  fs::copy_file(fs::path(SIVO_STANDIN_ENGINE), engine);
  ::chmod(engine.c_str(), 0700);
  // The first question objects; the grounding question (of either kind) quotes the gate's own
  // line, which does not support the claim.
  std::ofstream(engine.parent_path() / "answers.json")
      << json::array(
             {json::array({"Which single line of the gate output shows the failure?",
                           json{{"quote", kGateLine}}.dump()}),
              json::array({"Does the gate output above SUPPORT the claim?",
                           json{{"supported", false}, {"quote", kGateLine}}.dump()}),
              json::array({"You are Sivo-Agentic", json{{"verdict", "reject"}, {"reason", kGap}}.dump()})})
             .dump();

  const json read = {{"makes", "web_page"},      {"interactive", false},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the page."}};
  const json finish = ScriptedOperatorLane::turn(
      {ScriptedOperatorLane::tool_call("d", "task_complete", {{"summary", "Made it."}})});
  ScriptedOperatorLane lane(kReviewModel,
                            {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "w", "write_file", {{"path", "index.html"}, {"content", kPage}})}),
                             finish, finish},
                            read);
  const uint16_t port = free_port();
  const uint16_t agentic = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_AGENTIC_KERNEL_STEER"] = "1";
  env["SIVO_AGENTIC_GGUF"] = (data / "models" / "agentic.gguf").string();
  env["SIVO_AGENTIC_LANE_PORT"] = std::to_string(agentic);
  env["SIVO_LLAMA_SERVER_BIN"] = engine.string();
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", "make a one-page site index.html for the Crumb and Crust bakery"},
                                  {"model", kReviewModel}}
                                 .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 300s);
  ASSERT_TRUE(ended) << done.dump() << node.output();
  EXPECT_EQ(done["job_status"], "done") << done.dump() << node.output();

  // The lane is the node's own child on the port it was told, started once.
  std::ifstream starts(engine.parent_path() / "starts.log");
  std::string start;
  ASSERT_TRUE(std::getline(starts, start)) << node.output();
  EXPECT_NE(start.find("--port " + std::to_string(agentic) + " --host 127.0.0.1"), std::string::npos)
      << start;
  EXPECT_FALSE(std::getline(starts, start)) << "one start for the whole run";

  // The first objection refused the completion and the model was told what to make real.
  const std::vector<json> turns = lane.completions();
  ASSERT_GE(turns.size(), 3u) << node.output();
  const std::string third = turns[2].dump();
  EXPECT_NE(third.find("Before you finish, your build specialist flags one thing worth making real: " +
                       std::string(kGap) + " \u2014 gate: " + kGateLine),
            std::string::npos)
      << third;
  EXPECT_EQ(turns.size(), 3u) << "the repeat was accepted, so no fourth turn was asked";
  EXPECT_TRUE(node.wait_for_line("[sivo-agentic] reject grounded ", 1s)) << node.output();

  // Both reviews are logged in the data folder, each a grounded rejection: the second stood and
  // the run still shipped, as a caveat.
  const std::vector<json> reviews = lines_of(data / "sivo_agentic_reviews.jsonl");
  ASSERT_EQ(reviews.size(), 2u) << node.output();
  for (const json& review : reviews) {
    EXPECT_EQ(review.value("source", ""), "model");
    EXPECT_EQ(review.value("verdict", ""), std::string("reject: ") + kGap + " \u2014 gate: " + kGateLine);
  }
  const std::vector<json> steers = lines_of(data / "sivo_agentic_steers.jsonl");
  ASSERT_EQ(steers.size(), 2u);
  EXPECT_EQ(steers[1].value("kind", ""), "review");
  EXPECT_EQ(steers[1].value("gate_tail", ""), kGateLine);
}

}  // namespace
}  // namespace sivo::e2e
