// The resume packet's page check through the built binary: the owner's POST renders, in the node's
// own Chromium verifier, the first existing page that the examined checklist item names (an absolute
// path, or a relative one inside the project's folder), and reports a page whose script throws as
// not passed with the browser's error; a GET renders nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(AutonomyResumeRender, TheOwnersResumeRendersTheExaminedItemsPageInChromium) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, free_port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  ASSERT_FALSE(tokens.guest.empty());
  const OperatorNode n{port};

  // A mission without a path word works in the missions folder under the project's id.
  const fs::path site = data.parent_path() / "share" / "sivora" / "missions" / "board" / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<!doctype html><html><head><title>Board</title></head><body>"
                                        "<h1>Task board</h1><p id=\"count\">Three tasks are open today.</p>"
                                        "<button id=\"add\">Add a task</button><script>"
                                        "document.getElementById('add').addEventListener('click', () => {"
                                        "document.getElementById('count').textContent = 'Four tasks are open.';});"
                                        "</script></body></html>";
  std::ofstream(site / "broken.html") << "<!doctype html><html><head><title>Broken</title></head><body>"
                                         "<h1>Broken board</h1><p>This page writes into an element it lacks.</p>"
                                         "<script>document.getElementById('missing').textContent = 'x';</script>"
                                         "</body></html>";
  const json phases = json::array(
      {{{"id", "build"},
        {"name", "Build"},
        {"acceptance", json::array({(site / "index.html").string() + " shows the board",
                                    "the page site/broken.html shows the board too"})}}});
  const auto made = n.call("POST", "/api/autonomy/projects", tokens.owner,
                           json{{"id", "board"}, {"mission", "a task board"}, {"phases", phases}}.dump());
  ASSERT_TRUE(made.second.value("ok", false)) << made.second;

  // A read renders nothing.
  const json read = n.call("GET", "/api/autonomy/projects/board/resume", tokens.owner).second;
  EXPECT_EQ(read["resume_harness"]["smoke"], (json{{"artifacts", json::array()}, {"render", {{"checked", false}}}}))
      << read["resume_harness"];

  // The first item names the clean page by its full path: its file gate passes and the page renders.
  const auto first = n.call("POST", "/api/autonomy/projects/board/resume", tokens.owner);
  ASSERT_EQ(first.first, 200);
  const json first_smoke = first.second["resume_harness"]["smoke"];
  EXPECT_EQ(first_smoke["artifacts"], (json::array({{{"path", (site / "index.html").string()}, {"exists", true}}})));
  EXPECT_EQ(first_smoke["render"], (json{{"checked", true},
                                         {"path", (site / "index.html").string()},
                                         {"passed", true},
                                         {"problem", nullptr}}))
      << first_smoke << node.output();
  EXPECT_EQ(first.second["resume_harness"]["gate_result"]["passed"], true);

  // The next item names the broken page inside the project's folder: Chromium reports its error.
  const auto second = n.call("POST", "/api/autonomy/projects/board/resume", tokens.owner);
  ASSERT_EQ(second.first, 200);
  const json render = second.second["resume_harness"]["smoke"]["render"];
  EXPECT_EQ(render["checked"], true) << render << node.output();
  EXPECT_EQ(render["path"], (site / "broken.html").string());
  EXPECT_EQ(render["passed"], false) << render;
  ASSERT_TRUE(render["problem"].is_string()) << render;
  EXPECT_NE(render["problem"].get<std::string>().find("Cannot set properties of null"), std::string::npos) << render;
  // A relative page gives the file gate nothing to judge: the item stays open.
  EXPECT_EQ(second.second["resume_harness"]["gate_result"]["checked"], false);

  // Another account can neither run the check nor see the project.
  EXPECT_EQ(n.call("POST", "/api/autonomy/projects/board/resume", tokens.guest).first, 403);
  EXPECT_EQ(n.call("GET", "/api/autonomy/projects/board/resume", tokens.guest).second["error"], "project not found");
}

}  // namespace
}  // namespace sivo::e2e
