// A model whose page writes are refused, through the built binary against a stand-in lane on the
// real wire: each refusal comes back to the model as the refusal (what was wrong and what would
// pass), never as another road's message about a file that vanished; the same refused call made
// again is answered with what it came back with, and the fifth in a row ends the run without
// claiming anything; refused calls that differ are no progress either, so the run ends on its
// no-progress limit, saying so, before its script runs out. While it runs the status route shows
// the run's own turns and no finished time.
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
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-small.gguf";
constexpr const char* kTask = "make a page index.html with a button that counts clicks";
// What the write tool answers a page body that is no HTML document.
constexpr const char* kProseRefusal = "Error: refusing to write Markdown/prose into an .html file.";

json page_read() {
  return {{"makes", "web_page"},      {"interactive", true}, {"changes_files", true},
          {"needs_tools", true},      {"how_much", "small"}, {"answerable_from_the_message_alone", false},
          {"say", "I made the page."}};
}

// A script body a small model writes for a page: JavaScript with no document around it.
std::string loose_script(int variant) {
  return "let count = " + std::to_string(variant) +
         ";\nconst button = document.querySelector('button');\nbutton.addEventListener('click', () => {\n"
         "  count += 1;\n  document.querySelector('#count').textContent = count;\n});\n";
}

// The texts of the tool results and user messages a kernel turn's request carries.
std::vector<std::string> told_texts(const json& request) {
  std::vector<std::string> out;
  for (const auto& m : request.value("messages", json::array())) {
    const std::string role = m.value("role", "");
    if (role != "tool" && role != "user") continue;
    if (m.contains("content") && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
    if (m.contains("content") && m["content"].is_array())
      for (const auto& part : m["content"])
        if (part.is_object() && part.value("text", json()).is_string()) out.push_back(part["text"].get<std::string>());
  }
  return out;
}

bool any_contains(const std::vector<std::string>& texts, const std::string& needle) {
  for (const auto& t : texts)
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

// The lane's kernel turns (the requests that offer tools), in order.
std::vector<json> kernel_turns(const Lane& lane) {
  std::vector<json> out;
  for (const auto& c : lane.completions())
    if (c.contains("tools") && c["tools"].is_array()) out.push_back(c);
  return out;
}

struct RefusalNode {
  TempDir work;
  fs::path data = work.path() / "data";
  uint16_t port = free_port();
  std::unique_ptr<NodeProcess> node;
  std::string owner;

  explicit RefusalNode(Lane& lane) {
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    // One attempt, so the loop guard's end of it is the run's end.
    env["SIVO_BUILD_BEST_OF_N"] = "1";
    // The lane answers by the turns a request carries: a compacted conversation would replay them.
    env["SIVO_OPERATOR_COMPACTION_MAX_CHARS"] = "160000";
    node = std::make_unique<NodeProcess>(env, work.path());
    if (node->wait_for_line("[Sivo Server] Headless node running", 30s))
      owner = sign_in_owner_and_guest(port, node->output()).owner;
  }
};

TEST(OperatorRefusals, ARefusedWriteIsAnsweredWithItsRefusalAndTheFifthSameCallEndsTheRun) {
  std::vector<json> turns;
  for (int i = 0; i < 8; ++i)
    turns.push_back(Lane::turn({Lane::tool_call("w" + std::to_string(i), "write_file",
                                                {{"path", "index.html"}, {"content", loose_script(0)}})}));
  Lane lane(kModel, turns, page_read());
  lane.set_context_size(32768);
  lane.hold_turn(3);
  RefusalNode n(lane);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const OperatorNode on{n.port};
  const auto queued =
      on.call("POST", "/api/operator", n.owner, json{{"task", kTask}, {"model", kModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const std::string status_path =
      "/api/operator/status?job=" + std::to_string(queued.second["job_id"].get<uint64_t>());

  // While the fourth turn waits on its model, the route tells the run's own state.
  ASSERT_TRUE(lane.wait_turn_held(60s)) << n.node->output();
  // The run's events reach its job record as the node relays them; the held turn keeps it running.
  json running;
  wait_until(
      [&] {
        running = on.call("GET", status_path, n.owner).second;
        return running.is_object() && running.value("turns", 0) >= 3;
      },
      20s);
  EXPECT_EQ(running.value("status", ""), "running") << running;
  EXPECT_TRUE(running["finished_at"].is_null()) << running;
  EXPECT_GE(running.value("turns", 0), 3) << running;
  EXPECT_GE(running.value("iterations", 0), 3) << running;
  lane.release_turn();

  const auto [ended, done] = on.wait_job_end(queued.second, n.owner, 120s);
  ASSERT_TRUE(ended) << done << n.node->output();
  const std::vector<json> asked = kernel_turns(lane);
  ASSERT_EQ(asked.size(), 5u) << "the fifth identical call ends the run: " << done;

  // The first refusal reaches the model as itself, and nothing says the file vanished.
  const std::vector<std::string> second = told_texts(asked[1]);
  EXPECT_TRUE(any_contains(second, kProseRefusal)) << asked[1]["messages"].dump();
  for (const auto& request : asked) {
    EXPECT_FALSE(any_contains(told_texts(request), "is missing now")) << request["messages"].dump();
    EXPECT_FALSE(any_contains(told_texts(request), "disappeared")) << request["messages"].dump();
  }
  EXPECT_EQ(n.node->output().find("VANISHED after write"), std::string::npos) << n.node->output();
  // The third identical call is answered, unrun, with what the last two came back with.
  const std::vector<std::string> fourth = told_texts(asked[3]);
  EXPECT_TRUE(any_contains(fourth, "Not run: this write_file call repeats your last two calls")) << asked[3]["messages"].dump();
  EXPECT_TRUE(any_contains(fourth, "They came back: \"Error: refusing to write Markdown/prose"))
      << asked[3]["messages"].dump();

  EXPECT_EQ(done.value("status", ""), "incomplete") << done;
  // The run's verdict as it recorded it: what was tried, that nothing is claimed, what may do it.
  const std::vector<json> finished = stored_operator_events(n.data, "op_run_finished");
  ASSERT_FALSE(finished.empty()) << done;
  EXPECT_EQ(finished[0].value("status", ""), "incomplete") << finished[0];
  const std::string summary = finished[0].value("summary", "");
  EXPECT_TRUE(summary.starts_with("Stopped without progress: the model made the same write_file call 5 times "
                                  "in a row (5 turns, 1 attempt(s), 5 refused calls)"))
      << summary;
  EXPECT_NE(summary.find("Nothing is claimed done."), std::string::npos) << summary;
  EXPECT_NE(summary.find("a larger model may"), std::string::npos) << summary;
  EXPECT_EQ(done.value("iterations", 0), 5) << done;
  EXPECT_FALSE(done["finished_at"].is_null()) << done;
  EXPECT_FALSE(fs::exists(n.work.path() / "index.html"));
}

TEST(OperatorRefusals, RefusedCallsThatDifferAreNoProgressAndTheRunEndsOnTheNoProgressLimit) {
  // Every turn writes a different script body, each refused; the script is far longer than the run.
  std::vector<json> turns;
  for (int i = 0; i < 30; ++i)
    turns.push_back(Lane::turn({Lane::tool_call("w" + std::to_string(i), "write_file",
                                                {{"path", "index.html"}, {"content", loose_script(i)}})}));
  Lane lane(kModel, turns, page_read());
  lane.set_context_size(32768);
  RefusalNode n(lane);
  ASSERT_FALSE(n.owner.empty()) << n.node->output();
  const OperatorNode on{n.port};
  const auto queued =
      on.call("POST", "/api/operator", n.owner, json{{"task", kTask}, {"model", kModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = on.wait_job_end(queued.second, n.owner, 180s);
  ASSERT_TRUE(ended) << done << n.node->output();
  EXPECT_LT(kernel_turns(lane).size(), 15u) << "the run stopped long before its script ran out: " << done;
  EXPECT_NE(done.value("status", ""), "done") << done;
  // The run's verdict as it recorded it.
  const std::vector<json> finished = stored_operator_events(n.data, "op_run_finished");
  ASSERT_FALSE(finished.empty()) << done;
  const std::string summary = finished[0].value("summary", "");
  EXPECT_NE(finished[0].value("status", ""), "done") << finished[0];
  // Refused calls made no progress: the run ended on its no-progress recovery (nothing was ever
  // written), saying so and how many calls were refused, claiming nothing.
  EXPECT_TRUE(summary.starts_with("Build incomplete after 1 independent attempt(s): repeated no-progress "
                                  "recovery could not create "))
      << summary;
  EXPECT_NE(summary.find("No success was claimed. Refused calls: "), std::string::npos) << summary;
  EXPECT_EQ(n.node->output().find("VANISHED after write"), std::string::npos) << n.node->output();
}

}  // namespace
}  // namespace sivo::e2e
