// The ship gate's look at a finished plain page, through the built binary: the model writes a page
// and claims it done, the kernel's checks accept it, and before it ships the page-quality probe
// opens it in Chromium at desktop and phone width. A page that still carries filler text ships
// "partial" with what is wrong in words; the same page with its real wording ships "done".
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "node_harness.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kLookModel = "scripted-operator.gguf";

std::string bakery_page(const std::string& about) {
  return "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Crumb &amp; "
         "Crust</title>\n"
         "<style>body { font-family: sans-serif; margin: 0 auto; max-width: 40rem; padding: 1rem; color: "
         "#111; "
         "background: #fff; }</style>\n</head>\n<body>\n<h1>Crumb &amp; Crust bakery</h1>\n<p>" +
         about + "</p>\n<p>Open daily from 7 to 15 on Mill Street 4.</p>\n</body>\n</html>\n";
}

json page_read() {
  return {{"makes", "web_page"},      {"interactive", false}, {"changes_files", true},
          {"needs_tools", true},      {"how_much", "small"},  {"answerable_from_the_message_alone", false},
          {"say", "I made the page."}};
}

// One page build through the node: the job's end record.
json build_page(const std::string& about) {
  TempDir work;
  const fs::path data = work.path() / "data";
  const uint16_t port = free_port();
  ScriptedOperatorLane lane(
      kLookModel,
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
           "w", "write_file", {{"path", "index.html"}, {"content", bakery_page(about)}})}),
       ScriptedOperatorLane::turn(
           {ScriptedOperatorLane::tool_call("d", "task_complete", {{"summary", "Made the bakery page."}})})},
      page_read());
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  if (!node.wait_for_line("[Sivo Server] Headless node running", 30s)) return json{{"node", node.output()}};
  const auto tokens = sign_in_owner_and_guest(port, node.output());
  const OperatorNode n{port};
  const auto queued = n.call(
      "POST", "/api/operator", tokens.owner,
      json{{"task", "make a one-page site index.html for the Crumb & Crust bakery"}, {"model", kLookModel}}
          .dump());
  if (queued.first != 200) return json{{"queued", queued.second}};
  const auto [ended, done] = n.wait_job_end(queued.second, tokens.owner, 300s);
  json out = done;
  out["ended"] = ended;
  out["node"] = node.output();
  return out;
}

TEST(OperatorShipLook, APageStillCarryingFillerTextShipsPartialSayingWhat) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const json done = build_page("Lorem ipsum dolor sit amet, consectetur adipiscing elit.");
  ASSERT_TRUE(done.value("ended", false)) << done.dump();
  EXPECT_EQ(done["job_status"], "partial") << done.dump();
  const std::string report = done.dump();
  EXPECT_NE(report.find("I opened the page and looked at it: 1 thing(s) on it do not work ("),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("lorem ipsum filler text"), std::string::npos) << report;
}

TEST(OperatorShipLook, ThePageWithItsRealWordingShipsDone) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const json done = build_page("We bake sourdough, rye and cinnamon buns every morning.");
  ASSERT_TRUE(done.value("ended", false)) << done.dump();
  EXPECT_EQ(done["job_status"], "done") << done.dump();
}

}  // namespace
}  // namespace sivo::e2e
