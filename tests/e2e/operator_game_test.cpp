// A game through the built binary, with a model lane stand-in that answers as a real one does:
// "make a snake game" handed over POST /api/operator, the lane's first page has a dead Start
// button and a snake that dies at once. The gameplay verifier fails it in Chromium, the
// deterministic rewrite and the lane's SEARCH/REPLACE region repair fix it, the exit gate passes
// and the run's report names the repairs; the shipped game plays in Chromium (keys move the
// snake, the score rises).
// Step by step (SIVO_CLEAN_BUILD_LOOP=0, the request reworking a draft page on disk), the same
// first page is built in two rendered steps; its dead Start button is rewired, the behaviour round
// finds the game still dead and the region repair replaces its loop, and the build ends with the
// exit gate and the last game gate passed and its closing line naming the verified steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/snake_pages.h"
#include "existing_page.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;
namespace snake = operator_::testing;

constexpr const char* kLaneModel = "scripted-operator.gguf";

json snake_read() {
  return {{"makes", "game"},
          {"interactive", true},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "small"},
          {"answerable_from_the_message_alone", false},
          {"say", "I built the snake game you asked for."}};
}

TEST(OperatorGame, TheSnakeIsPlayedRepairedGatedAndShipsPlayable) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(
      kLaneModel,
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_write", "write_file", {{"path", "index.html"}, {"content", snake::faulty_snake_page()}})}),
       ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "call_done", "task_complete", {{"summary", "Built index.html: a snake game."}})})},
      snake_read());
  lane.answer_prompts_containing("You repair one localized runtime/behavior defect",
                                 {snake::snake_loop_search_replace()});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};

  const auto queued = n.call("POST", "/api/operator", tokens.owner,
                             json{{"task", "make a snake game"}, {"model", kLaneModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["job_status"], "done") << done;
  ASSERT_EQ(done["files_changed"].size(), 1u) << done;
  const fs::path page = done["files_changed"][0].get<std::string>();
  EXPECT_EQ(read_file_bytes(page), snake::repaired_snake_page());
  // The report names both repairs and the gate.
  const std::string report = done.dump();
  EXPECT_NE(report.find("artifact exit gate passed"), std::string::npos) << report;
  EXPECT_NE(report.find("deterministic web repair: rewired inline handlers"), std::string::npos) << report;
  EXPECT_NE(report.find("region repair of gameplay-"), std::string::npos) << report;
  EXPECT_EQ(lane.completions_containing("You repair one localized runtime/behavior defect").size(), 1u);

  // The shipped game plays in Chromium: the keys turn the snake and it eats, so the score rises.
  const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "snake_play_check.mjs";
  const std::string out = command_output("node " + shell_quoted(script.string()) + " " +
                                         shell_quoted("file://" + page.string()) + " 2>&1");
  const size_t last = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  const json played = json::parse(last == std::string::npos ? out : out.substr(last + 1), nullptr, false);
  ASSERT_TRUE(played.is_object()) << out;
  EXPECT_TRUE(played["problems"].empty()) << played;
  EXPECT_EQ(played["after_up"]["state"]["dir"], "up") << played;
  EXPECT_LT(played["after_up"]["state"]["snake"][0]["y"].get<int>(),
            played["start"]["state"]["snake"][0]["y"].get<int>())
      << played;
  EXPECT_EQ(played["after_right"]["state"]["dir"], "right") << played;
  EXPECT_GE(played["later"]["state"]["score"].get<int>(), 1) << played;
  EXPECT_EQ(played["later"]["score"], "1") << played;
}

TEST(OperatorGame, StepByStepTheBehaviorRoundRepairsTheSnakeBeforeTheLastGameGate) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(kLaneModel, {}, snake_read());
  lane.answer_prompts_containing(
      "planning how to build ONE file step by step",
      {R"({"steps":["Draw the board and the snake","Add the score and the keys"]})"});
  lane.answer_prompts_containing("Return ONLY the exact, complete, current contents of",
                                 {snake::faulty_snake_page(), snake::faulty_snake_page()});
  lane.answer_prompts_containing("You repair one localized runtime/behavior defect",
                                 {snake::snake_loop_search_replace()});
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "0";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.owner.empty());
  const OperatorNode n{port};

  // An edit of a page already on disk: with the switch off a fresh page would be written whole.
  const auto queued = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", existing_page_task(draft_folder(work.path()), "a snake game")},
           {"model", kLaneModel}}
          .dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 420s);
  ASSERT_TRUE(ended) << done << node.output();
  EXPECT_EQ(done["job_status"], "done") << done;
  ASSERT_FALSE(done["files_changed"].empty()) << done;
  const fs::path page = done["files_changed"][0].get<std::string>();
  EXPECT_EQ(read_file_bytes(page), snake::repaired_snake_page());
  const std::string report = done.dump();
  // Both steps rendered; the closing line claims them verified with the shipped page's size.
  EXPECT_NE(report.find("Built index.html in 2 verified steps (" +
                        std::to_string(snake::repaired_snake_page().size()) + " bytes)."),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("artifact exit gate passed"), std::string::npos) << report;
  // What the build said on its way, from the node's stored events of the run.
  std::vector<std::string> labels;
  for (const auto& text : read_node_column(
           data / "sivora.db", "SELECT payload FROM operator_events WHERE conversation_id = " +
                                   std::to_string(done["conversation_id"].get<int64_t>()) + " ORDER BY id")) {
    const json e = json::parse(text, nullptr, false);
    if (e.is_object() && e.value("type", "") == "op_thinking") labels.push_back(e.value("label", ""));
  }
  std::string said;
  for (const auto& l : labels) said += l + "\n";
  auto said_line = [&labels](std::string_view start) {
    return std::any_of(labels.begin(), labels.end(),
                       [start](const std::string& l) { return l.starts_with(start); });
  };
  // The dead Start button was rewired before the rounds; the behaviour round then found the game
  // still not reacting (it dies at once) and the region repair replaced its loop.
  EXPECT_TRUE(said_line("✓ deterministic behavior-contract repair applied")) << said;
  // Which finding the round names first depends on how far the dying snake got when a key was
  // given: a dead control, or real input whose transition resets the snake while its state ends.
  EXPECT_TRUE(said_line("🧪 behavior check (round 1): visible_control_no_effect") ||
              said_line("🧪 behavior check (round 1): contract_action_no_transition") ||
              said_line("🧪 behavior check (round 1): controls_no_effect"))
      << said;
  // The hooks' region is the page around its state hook (its actions object stands before it), so
  // the first of the three samples of the first attempt already holds the loop it replaces.
  EXPECT_TRUE(said_line("✓ best-of-3 region repair kept candidate 1 (attempt 1)")) << said;
  EXPECT_NE(report.find("Repairs: region repair of "), std::string::npos) << report;
  // The repaired game plays, so no playability round repairs it; the last game gate renders it.
  EXPECT_FALSE(said_line("🎮 playability check")) << said;
  EXPECT_TRUE(said_line("Final deterministic game gate: driving real canvas gameplay")) << said;
  EXPECT_TRUE(said_line("✓ built index.html in 2 steps (" +
                        std::to_string(snake::repaired_snake_page().size()) + " bytes)"))
      << said;
  EXPECT_EQ(lane.completions_containing("Return ONLY the exact, complete, current contents of").size(), 2u);
}

}  // namespace
}  // namespace sivo::e2e
