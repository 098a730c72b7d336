// The tools a clean build's turns offer, through the built binary: a page built by the clean build
// loop is offered the short fixed list (a few file, browser and web tools, the four line-edit
// tools, task_complete last), so a shell call it was not offered is refused until a tool search
// finds the shell, which then runs; with SIVO_CLEAN_BUILD_ALL_TOOLS the whole catalogue is offered
// and the same call runs at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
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

json page_read() {
  return {{"makes", "web_page"},      {"interactive", true}, {"changes_files", true},
          {"needs_tools", true},      {"how_much", "small"}, {"answerable_from_the_message_alone", false},
          {"say", "I made the page."}};
}

constexpr const char* kPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Tally</title>\n</head>\n"
    "<body>\n<h1>Tally</h1>\n<button id=\"add\">Add one</button>\n<p id=\"count\">0</p>\n<script>\nlet n = 0;\n"
    "document.getElementById('add').addEventListener('click', () => {\n  n += 1;\n"
    "  document.getElementById('count').textContent = String(n);\n});\n</script>\n</body>\n</html>\n";

// The names of the tools a turn's request offered, in order.
std::vector<std::string> offered(const json& request) {
  std::vector<std::string> names;
  if (!request.contains("tools") || !request["tools"].is_array()) return names;
  for (const auto& tool : request["tools"])
    names.push_back(tool.contains("function") ? tool["function"].value("name", "") : tool.value("name", ""));
  return names;
}

// The answers, in call order, to the calls of the last reply a turn's request carries (the node
// numbers the calls of each reply afresh).
std::vector<std::string> last_answers(const json& request) {
  std::vector<std::string> out;
  for (const auto& m : request["messages"]) {
    if (m.value("role", "") == "assistant") out.clear();
    if (m.value("role", "") == "tool" && m["content"].is_string()) out.push_back(m["content"]);
  }
  return out;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

TEST(OperatorCleanBuild, ATurnOffersTheShortListAndTheShellOnlyOnceASearchFoundIt) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  // The narrow allow-list, taken from the catalogue in its own order (its str_replace gives way to
  // the list's own), then the list's own tools.
  const std::set<std::string> kNarrow = {"tool_search",        "write_file", "read_file", "list_files",
                                         "browser_inspect", "browser_screenshot", "web_search", "web_fetch"};
  const std::vector<std::string> kOwnTail = {"str_replace", "replace_lines", "insert_after_line", "delete_lines",
                                             "task_complete"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool whole_catalogue;
  } const cases[] = {
      {"the short list", {}, false},
      {"the whole catalogue", {{"SIVO_CLEAN_BUILD_ALL_TOOLS", " On "}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lane lane("scripted",
              {Lane::turn({Lane::tool_call("c0", "write_file", {{"path", "index.html"}, {"content", kPage}})}),
               Lane::turn({Lane::tool_call("c1", "bash", {{"command", "ls index.html"}}),
                           Lane::tool_call("c2", "tool_search", {{"query", "bash"}})}),
               Lane::turn({Lane::tool_call("c3", "bash", {{"command", "ls index.html"}})}),
               Lane::turn({Lane::tool_call("c4", "task_complete", {{"summary", "Built the tally page."}})})},
              page_read());
    lane.set_context_size(32768);
    TempDir work;
    const fs::path data = work.path() / "data";
    const uint16_t port = free_port();
    auto env = operator_node_env(data, port, lane.port());
    env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
    env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
    for (const auto& [k, v] : c.env) env[k] = v;
    NodeProcess node(env, work.path());
    ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
    const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
    const OperatorNode api{port};
    const auto queued = api.call(
        "POST", "/api/operator", owner,
        json{{"task", "make a tally page index.html: a button that adds one to the count shown under it"},
             {"model", "scripted"}}
            .dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
    const uint64_t job = queued.second.value("job_id", uint64_t{0});
    json status;
    ASSERT_TRUE(wait_until(
        [&] {
          status = api.call("GET", "/api/operator/status?job=" + std::to_string(job), owner).second;
          const std::string s = status.value("job_status", "");
          return !s.empty() && s != "queued" && s != "running";
        },
        180s))
        << status << node.output();
    EXPECT_EQ(status.value("job_status", ""), "done") << status << node.output();

    const std::vector<json> turns = lane.completions();
    ASSERT_GE(turns.size(), 3u) << node.output();
    // The turn after the page was written: every list ends with task_complete.
    const std::vector<std::string> second = offered(turns[1]);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), "task_complete");
    const std::vector<std::string> answers = last_answers(turns[2]);
    ASSERT_EQ(answers.size(), 2u) << turns[2]["messages"].dump();
    const std::string& first_shell = answers[0];
    if (c.whole_catalogue) {
      EXPECT_GT(second.size(), 20u) << json(second).dump();
      EXPECT_TRUE(has(second, "bash")) << json(second).dump();
      EXPECT_TRUE(has(second, "edit_file")) << json(second).dump();
      EXPECT_NE(first_shell.find("index.html"), std::string::npos) << first_shell;
    } else {
      ASSERT_EQ(second.size(), kNarrow.size() + kOwnTail.size()) << json(second).dump();
      const std::set<std::string> from_catalogue(second.begin(), second.end() - 5);
      EXPECT_EQ(from_catalogue, kNarrow) << json(second).dump();
      EXPECT_EQ(std::vector<std::string>(second.end() - 5, second.end()), kOwnTail) << json(second).dump();
      EXPECT_NE(first_shell.find("Refused: bash is not available this turn"), std::string::npos) << first_shell;
    }
    // Once a search found it, the shell is offered and runs: each command that ran listed the page.
    EXPECT_TRUE(has(offered(turns[2]), "bash")) << json(offered(turns[2])).dump();
    size_t listed = 0;
    for (const auto& row : read_node_column(data / "sivora.db", "SELECT payload FROM operator_events ORDER BY id")) {
      const json e = json::parse(row, nullptr, false);
      if (!e.is_object() || e.value("type", "") != "tool_result" || e.value("tool", "") != "bash") continue;
      const std::string text = e["result"].is_string() ? e["result"].get<std::string>() : e["result"].dump();
      if (text.find("index.html") != std::string::npos && text.find("not available") == std::string::npos)
        ++listed;
    }
    EXPECT_EQ(listed, c.whole_catalogue ? 2u : 1u) << node.output();
  }
}

}  // namespace
}  // namespace sivo::e2e
