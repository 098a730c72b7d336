// A request to look at a web site, answered without a model: the node's headless Chromium
// photographs a public page (a stand-in site in a network namespace of the test's own) at the
// phone, tablet and desktop sizes into the uploads folder; an address of the local network is
// refused at both tries and no browser starts for it.
#include <gtest/gtest.h>

#include "code_task_node.h"
#include "core/testing/stub_http_server.h"
#include "png_header.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using namespace code_task;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

TEST(SitePreview, APageIsPhotographedAtEverySizeWithoutTheModel) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;
  std::atomic<int> fetched{0};
  to_public_side();
  StubHttpServer site(
      [&](const StubRequest&, StubConnection& c) {
        ++fetched;
        c.send_response(
            200, "text/html",
            "<!doctype html><html><head><title>Bakery</title></head><body><h1>Fresh bread</h1></body>"
            "</html>");
      },
      0, kPublicStandIn);
  to_node_side();
  const std::string page = site.url("/");

  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  auto lane = std::make_unique<Lane>("scripted.gguf", std::vector<json>{Lane::turn({}, "Looked.")});
  fs::create_directories(work.path() / "project");
  NodeProcess node(kernel_node_env(work.path(), data, port, lane->port()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 60s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  write(work.path() / "home" / ".local" / "share" / "sivora" / "models" / "scripted.gguf", "");
  ASSERT_TRUE(write_node_setting(data / "sivora.db", 1, "operator_model", "scripted.gguf"));
  const auto run_to_end = [&](const std::string& session, const std::string& task) {
    const auto queued = OperatorNode{port}.call("POST", "/api/operator", owner,
                                                json{{"task", task},
                                                     {"session_id", session},
                                                     {"model", "scripted.gguf"},
                                                     {"project_dir", (work.path() / "project").string()}}
                                                    .dump());
    EXPECT_EQ(queued.first, 200) << queued.second;
    const auto [ended, done] = OperatorNode{port}.wait_job_end(queued.second, owner, 180s);
    EXPECT_TRUE(ended) << done << node.output();
    return done;
  };

  const json done = run_to_end("site1", "Take screenshots of " + page + " on mobile and tablet.");
  const std::string text = done.dump();
  EXPECT_EQ(done.value("job_status", ""), "done") << text.substr(0, 3000) << node.output();
  EXPECT_NE(text.find("Inspected " + page +
                      " and captured 3 browser previews. Primary preview: "
                      "/api/uploads/browser-shot-desktop-"),
            std::string::npos)
      << text.substr(0, 3000);
  EXPECT_GE(fetched.load(), 3) << "each size loaded the page";
  // The pictures, at their sizes, as the panel was told of them.
  const auto events = read_node_column(data / "sivora.db", "SELECT payload FROM operator_events");
  json shots;
  bool flagged = false;
  for (const auto& e : events) {
    const json event = json::parse(e, nullptr, false);
    if (!event.is_object() || event.value("tool", "") != "browser_screenshot") continue;
    if (event.value("type", "") == "tool_call") flagged = event["args"].value("all_viewports", false);
    if (event.value("type", "") == "tool_result" && event["result"].is_object()) shots = event["result"];
  }
  EXPECT_TRUE(flagged) << "the phone and tablet words are told to the panel";
  ASSERT_TRUE(shots.contains("previews")) << shots.dump().substr(0, 2000);
  const std::pair<uint32_t, uint32_t> sizes[] = {{390, 844}, {768, 1024}, {1440, 900}};
  ASSERT_EQ(shots["previews"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const fs::path picture = shots["previews"][i]["path"].get<std::string>();
    EXPECT_EQ(png_size(read_file_bytes(picture)), sizes[i]) << picture;
    EXPECT_EQ(shots["previews"][i]["file"]["sha256"].get<std::string>().size(), 64u);
  }
  EXPECT_EQ(shots["browser_trace"]["target_url"], page);

  // The local network: refused at every size and at the desktop size alone, and no page loaded.
  const int before = fetched.load();
  const json refused = run_to_end("site2", "Take a screenshot of http://10.0.0.1/ and show me.");
  EXPECT_EQ(refused.value("job_status", ""), "failed") << refused.dump().substr(0, 3000);
  EXPECT_NE(refused.dump().find("Error: browser target blocked: "), std::string::npos)
      << refused.dump().substr(0, 3000);
  EXPECT_NE(refused.dump().find("; desktop fallback failed: Error: browser target blocked: "),
            std::string::npos)
      << refused.dump().substr(0, 3000);
  EXPECT_EQ(fetched.load(), before);
  // No model turn for either: no call of the lane offered tools.
  for (const auto& turn : lane->completions())
    EXPECT_FALSE(turn.contains("tools")) << turn.dump().substr(0, 500);
}

}  // namespace
}  // namespace sivo::e2e
