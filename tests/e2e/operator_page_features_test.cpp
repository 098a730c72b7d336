// The features a run promised at its start are looked for on the page it finished, through the
// built binary: a page build whose model said at the start what the page would offer, and wrote a
// page that shows it, ends with a reply that names the features the page has. (A page that lacks
// most of them is refused at completion by the kernel; the wrapper's downgrade of a "done" run
// that still lacks most is its unit test's.)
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
using Lane = operator_::testing::ScriptedOperatorLane;

constexpr const char* kFeaturesModel = "scripted-operator.gguf";
constexpr const char* kBakeryPage =
    "<!doctype html>\n<html><head><title>Crumb</title><style>body { font: 20px sans-serif; background: "
    "#fdf6ec; color: #222; } h1 { background: #c83; padding: 40px; color: #fff; } table { margin: 24px; "
    "}</style></head><body>\n<h1>Crumb bakery</h1>\n<p>Fresh bread from the Crumb ovens every morning, "
    "baked with flour from the valley.</p>\n<table><tr><th>Loaf</th><th>Price</th></tr><tr><td>Sourdough"
    "</td><td>4.50</td></tr><tr><td>Rye</td><td>3.90</td></tr></table>\n<p>Our pricing stays the same all "
    "week.</p>\n</body></html>\n";

TEST(OperatorPageFeatures, TheReplyNamesThePromisedFeaturesThePageShows) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  const fs::path data = work.path() / "data";
  const json read = {{"makes", "web_page"},      {"interactive", false},
                     {"changes_files", true},    {"needs_tools", true},
                     {"how_much", "small"},      {"answerable_from_the_message_alone", false},
                     {"say", "I built the page."}};
  Lane lane(kFeaturesModel,
            {Lane::turn({Lane::tool_call("w", "write_file", {{"path", "index.html"}, {"content", kBakeryPage}})}),
             Lane::turn({Lane::tool_call("d", "task_complete", {{"summary", "Built the Crumb bakery page."}})})},
            read);
  lane.set_context_size(32768);
  lane.add_phase(Lane::kStarterMarker,
                 {Lane::turn({}, R"({"understood":"A page for the Crumb bakery.","plan":["write","check"],)"
                                 R"("expected_features":["Crumb branding","pricing table"],"pages":[]})")});
  const uint16_t port = free_port();
  auto env = operator_node_env(data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_BACKEND_BROWSER_SETTLE_MS"] = "300";
  env["SIVO_BACKEND_BROWSER_CLICK_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  const OperatorNode n{port};
  const auto queued = n.call(
      "POST", "/api/operator", owner,
      json{{"task", "make a web page for my bakery Crumb with its prices"}, {"model", kFeaturesModel}}.dump());
  ASSERT_EQ(queued.first, 200) << queued.second;
  const auto [ended, status] = n.wait_job_end(queued.second, owner, 240s);
  ASSERT_TRUE(ended) << status << node.output();
  EXPECT_EQ(lane.completions_containing(Lane::kStarterMarker).size(), 1u);
  EXPECT_EQ(status.value("status", ""), "done") << status << node.output();
  const std::string summary = status["result"].value("summary", "");
  EXPECT_NE(summary.find(" It has Crumb branding, pricing table."), std::string::npos) << status;
  EXPECT_EQ(summary.find("Not yet:"), std::string::npos) << summary;
  EXPECT_NE(node.output().find("[Operator] expected features: 2 present, 0 missing ()"), std::string::npos)
      << node.output();
}

}  // namespace
}  // namespace sivo::e2e
