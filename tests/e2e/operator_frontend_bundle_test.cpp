// A small web page asked for as separate files, through the built node and real Chromium: when the
// direct tool loop's model never calls a tool, or its attempt leaves the named files incomplete,
// the files are written without the model as a static bundle from the landing-page starter (its
// stylesheet moved into the named CSS file, the reveal script as the named JavaScript file), the
// page passes its render check in the browser with its linked files, and the run ends "done".
#include <gtest/gtest.h>

#include <algorithm>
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

constexpr const char* kLaneModel = "scripted-operator.gguf";
constexpr const char* kLoopMarker = "You are an operator. Use the provided tools to complete the task.";
// No build verb: the request is not a multi-file project build. A request read as a web page, or
// naming an ".html" file, is the interactive page builder's before any fast path; this one names
// an ".htm" page and is read as plain files, so the fast path and its tool loop take it.
constexpr const char* kTask =
    "I need a small landing page for my bakery as index.htm with styles.css and app.js beside it";

json small_page_read() {
  return {{"makes", "file"},
          {"interactive", false},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "small"},
          {"real_time_3d", false},
          {"keeps_moving_on_its_own", false},
          {"needs_a_server", false},
          {"answerable_from_the_message_alone", false},
          {"say", "I built the page."}};
}

struct BundleJob {
  json done;
  fs::path data;
  fs::path site;
  std::string output;
  std::vector<std::string> labels;
};

void run_bundle_job(ScriptedOperatorLane& lane, TempDir& work, BundleJob& job) {
  job.data = work.path() / "data";
  job.site = work.path() / "site";
  fs::create_directories(job.site);
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(job.data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  // With the clean build loop on, every page is the interactive builder's.
  env["SIVO_CLEAN_BUILD_LOOP"] = "off";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  job.done = run_operator_task(port, owner, kTask, kLaneModel, "bundle", job.site);
  job.output = node.output();
  for (const json& e : stored_operator_events(job.data, "op_thinking")) job.labels.push_back(e.value("label", ""));
}

bool has_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::ranges::find(labels, label) != labels.end();
}

// The three files as the bundle writes them: the page links its stylesheet and loads its script,
// its sections are marked for the script, and the stylesheet and script are on disk; the page's
// render check ran in the browser.
void expect_the_bundle(const BundleJob& job) {
  const std::string page = read_file_bytes(job.site / "index.htm");
  EXPECT_NE(page.find("<title>Northstar</title>"), std::string::npos) << page.substr(0, 400);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"styles.css\">"), std::string::npos) << page.substr(0, 800);
  EXPECT_EQ(page.find("<style>"), std::string::npos);
  EXPECT_NE(page.find("<a class=\"skip-link\" href=\"#top\">"), std::string::npos);
  EXPECT_NE(page.find("<script src=\"app.js\" defer></script>\n</body>"), std::string::npos)
      << page.substr(page.size() > 400 ? page.size() - 400 : 0);
  EXPECT_NE(page.find("<section data-reveal id=\"pricing\">"), std::string::npos);
  const std::string sheet = read_file_bytes(job.site / "styles.css");
  EXPECT_NE(sheet.find("--radius: 28px;"), std::string::npos) << "the page's own stylesheet moved here";
  EXPECT_NE(sheet.find("body.is-ready [data-reveal]"), std::string::npos);
  EXPECT_NE(read_file_bytes(job.site / "app.js").find("IntersectionObserver"), std::string::npos);
  EXPECT_TRUE(fs::exists(job.site / "_scratch" / "index.htm.shot.png")) << "the render check ran in the browser\n"
                                                                         << job.output;
  EXPECT_EQ(job.done.value("status", ""), "done") << job.done << job.output;
  EXPECT_EQ(job.done.dump().find("no skip link"), std::string::npos) << job.done;
  const std::string files = job.done.dump();
  for (const char* name : {"index.htm", "styles.css", "app.js"})
    EXPECT_NE(files.find((job.site / name).string()), std::string::npos) << name << " " << job.done;
}

TEST(OperatorFrontendBundle, AModelThatNeverCallsAToolLeavesTheStaticBundleWhichPassesItsRenderCheck) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read());
  lane.answer_turns_containing(kLoopMarker, {ScriptedOperatorLane::turn({}, "I would rather describe the page.")});
  BundleJob job;
  run_bundle_job(lane, work, job);
  if (HasFatalFailure()) return;

  EXPECT_NE(job.output.find("[Operator] Fast path: all 3 attempts failed, falling through to full pipeline"),
            std::string::npos)
      << job.output;
  EXPECT_TRUE(has_label(job.labels, "Fast path: static frontend bundle fallback")) << json(job.labels).dump();
  EXPECT_FALSE(has_label(job.labels, "Fast path: completing named frontend bundle")) << json(job.labels).dump();
  EXPECT_NE(job.output.find("[Operator] fast path done: static_frontend_bundle_fallback"), std::string::npos)
      << job.output;
  expect_the_bundle(job);
  EXPECT_NE(job.done.dump().find("Created a complete small frontend bundle with 3 file(s)."), std::string::npos)
      << job.done;
}

// The model writes only the page; the attempt is incomplete, and the bundle completes the named
// files at once instead of asking the model again.
TEST(OperatorFrontendBundle, AnAttemptThatLeavesNamedFilesMissingIsCompletedAsTheBundle) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read());
  lane.answer_turns_containing(
      kLoopMarker,
      {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
          "w1", "write_file",
          {{"path", "index.html"},
           {"content", "<!doctype html><html><head><link rel=\"stylesheet\" href=\"styles.css\"></head>"
                       "<body><h1>Bakery</h1></body></html>\n"}})})});
  BundleJob job;
  run_bundle_job(lane, work, job);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(has_label(job.labels, "Fast path: completing named frontend bundle")) << json(job.labels).dump();
  EXPECT_NE(job.output.find("[Operator] fast path done: named_frontend_bundle"), std::string::npos) << job.output;
  EXPECT_EQ(lane.completions_containing(kLoopMarker).size(), 1u) << "no second attempt was needed\n" << job.output;
  expect_the_bundle(job);
}

}  // namespace
}  // namespace sivo::e2e
