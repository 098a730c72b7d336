// A page's design decided before the first turn, through the built binary: a request for a cafe's
// site reads as "food and drink", and the model's first request already carries the palette, the
// section order for a cafe and the photographs paragraph. The node asks the image search the
// owner's setting names (a stand-in on this machine, reached through the one outbound fetcher as
// the only loopback origin it lets through) for the cafe's photographs, with its own User-Agent;
// a result whose download fails leaves the page with the "none could be sourced" advice. A tool
// page gets the palette and type alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kDesignModel = "scripted-operator.gguf";

TEST(OperatorRoad, APageRequestGetsItsSiteDesignAndAPhotographSearchBeforeTheFirstTurn) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  std::mutex mutex;
  std::vector<sivo::testing::StubRequest> searched;
  uint16_t search_port = 0;
  sivo::testing::StubHttpServer search([&](const sivo::testing::StubRequest& req,
                                           sivo::testing::StubConnection& conn) {
    {
      std::lock_guard lock(mutex);
      searched.push_back(req);
    }
    // One result, on an https address this plain stand-in cannot serve: its download fails.
    const json results = {
        {"results", json::array({{{"url", "https://127.0.0.1:" + std::to_string(search_port) + "/cafe.jpg"},
                                  {"creator", "Ana"}}})}};
    conn.send_response(200, "application/json", results.dump());
  });
  search_port = search.port();

  const std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Bean There</title>\n"
      "<style>body { font-family: sans-serif; margin: 0 auto; max-width: 40rem; padding: 1rem; color: #111; "
      "background: #fff; }</style>\n</head>\n<body>\n<h1>Bean There cafe</h1>\n"
      "<p>Espresso, filter coffee and cardamom buns, every day from eight.</p>\n</body>\n</html>\n";
  const json read = {{"makes", "web_page"},      {"interactive", false},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the page."}};
  ScriptedOperatorLane lane(kDesignModel,
                            {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "w", "write_file", {{"path", "index.html"}, {"content", page}})}),
                             ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "d", "task_complete", {{"summary", "Made the cafe site."}})})},
                            read);
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_OPENVERSE_URL"] = "http://127.0.0.1:" + std::to_string(search_port) + "/v1/images/";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", "make a website index.html for the Bean There cafe"}, {"model", kDesignModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 300s);
  ASSERT_TRUE(ended) << done.dump() << node.output();

  // The first turn's system text carries the design decided for a cafe.
  const std::vector<json> turns = lane.completions();
  ASSERT_FALSE(turns.empty()) << node.output();
  const std::string system = turns[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("SITE DESIGN - already decided for you, before you write a line."), std::string::npos)
      << system;
  EXPECT_NE(system.find("subject: food and drink | palette: "), std::string::npos) << system;
  EXPECT_NE(system.find("SECTION ORDER for a restaurant or cafe"), std::string::npos) << system;
  EXPECT_NE(system.find("PHOTOGRAPHS: none could be sourced for this build."), std::string::npos) << system;
  EXPECT_TRUE(node.wait_for_line("[agent_kernel] site design injected (", 1s)) << node.output();

  // The search was asked for the cafe's photographs, licence-filtered first, as the node.
  std::lock_guard lock(mutex);
  ASSERT_FALSE(searched.empty()) << node.output();
  EXPECT_EQ(searched[0].target.rfind("/v1/images/?q=cafe%20interior%20tables&page_size=5&page=", 0), 0u)
      << searched[0].target;
  EXPECT_NE(searched[0].target.find("&mature=false&license=cc0%2Cpdm%2Cby"), std::string::npos)
      << searched[0].target;
  EXPECT_EQ(searched[0].header("user-agent"), "Sivora/1.3 (site image sourcing)");
  const auto searches = std::ranges::count_if(
      searched, [](const sivo::testing::StubRequest& r) { return r.target.starts_with("/v1/images/"); });
  EXPECT_EQ(searches, 3) << "one search a query: each found a result, none downloadable";
  EXPECT_TRUE(
      node.wait_for_line("[site_design] no image for \"cafe interior tables\": nothing downloadable", 1s))
      << node.output();
}

// A page that is a tool, not a site (a calculator), gets the palette and type in its first
// request, without a section order, and no photograph is looked for: the search is never asked.
TEST(OperatorRoad, AToolPageGetsThePaletteWithoutASectionOrderOrAPhotographSearch) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  std::mutex mutex;
  std::vector<sivo::testing::StubRequest> searched;
  sivo::testing::StubHttpServer search(
      [&](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
        {
          std::lock_guard lock(mutex);
          searched.push_back(req);
        }
        conn.send_response(200, "application/json", json{{"results", json::array()}}.dump());
      });
  const std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Adder</title>\n"
      "</head>\n<body>\n<h1>Adder</h1>\n<p>Two plus two is four.</p>\n</body>\n</html>\n";
  const json read = {{"makes", "web_page"},      {"interactive", false},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I made the page."}};
  ScriptedOperatorLane lane(kDesignModel,
                            {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "w", "write_file", {{"path", "calc.html"}, {"content", page}})}),
                             ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                                 "d", "task_complete", {{"summary", "Made the calculator."}})})},
                            read);
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_OPENVERSE_URL"] = "http://127.0.0.1:" + std::to_string(search.port()) + "/v1/images/";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", "make a calculator calc.html that adds two numbers"}, {"model", kDesignModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 300s);
  ASSERT_TRUE(ended) << done.dump() << node.output();

  const std::vector<json> turns = lane.completions();
  ASSERT_FALSE(turns.empty()) << node.output();
  const std::string system = turns[0]["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("SITE DESIGN - already decided for you, before you write a line."), std::string::npos)
      << system;
  EXPECT_NE(system.find("subject: other | palette: "), std::string::npos) << system;
  EXPECT_NE(system.find("  --accent: "), std::string::npos) << system;
  EXPECT_NE(system.find("  --body-font: "), std::string::npos) << system;
  EXPECT_EQ(system.find("SECTION ORDER"), std::string::npos) << system;
  EXPECT_EQ(system.find("have ALREADY been downloaded"), std::string::npos) << system;
  EXPECT_NE(system.find("PHOTOGRAPHS: none could be sourced for this build."), std::string::npos) << system;
  EXPECT_TRUE(node.wait_for_line("(site_shaped=false)", 1s)) << node.output();
  EXPECT_TRUE(node.wait_for_line("[agent_kernel] site design injected (", 1s)) << node.output();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(searched.empty()) << "a tool page looks for no photograph";
  ASSERT_EQ(done["files_changed"].size(), 1u) << done.dump();
  EXPECT_FALSE(fs::exists(fs::path(done["files_changed"][0].get<std::string>()).parent_path() / "images"));
}

}  // namespace
}  // namespace sivo::e2e
