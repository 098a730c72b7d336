// A small one-page request through the built binary with the clean build loop off: the dispatch
// finds it a trivial single HTML file and the trivial page fast path writes it from one model
// call, with no tool loop; the page is render-checked in Chromium and the run is done with the
// file on disk. When the model answers no page at all, nothing is written by the fast path and the
// request takes the road it had without it (here the model-directed build loop), which builds it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "counter_page.h"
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
constexpr const char* kTrivialMarker = "You write one genuinely trivial single-file HTML artifact";
constexpr const char* kLoopMarker = "building one browser artifact through a tiny tool loop";

// How the lane reads a small page request: one small web page, nothing moving, no server.
json small_page_read(bool interactive) {
  return {{"makes", "web_page"},
          {"interactive", interactive},
          {"changes_files", true},
          {"needs_tools", true},
          {"how_much", "small"},
          {"real_time_3d", false},
          {"keeps_moving_on_its_own", false},
          {"needs_a_server", false},
          {"answerable_from_the_message_alone", false},
          {"say", "I built the page."}};
}

struct PageJob {
  json done;
  fs::path data;
  fs::path site;
  std::string output;
};

// Hands the task to a node started with the clean build loop off, the project folder `site`.
void run_page_job(ScriptedOperatorLane& lane, const std::string& task, TempDir& work, PageJob& job) {
  job.data = work.path() / "data";
  job.site = work.path() / "site";
  fs::create_directories(job.site);
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(job.data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = "off";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  job.done = run_operator_task(port, owner, task, kLaneModel, "trivial", job.site);
  job.output = node.output();
}

std::vector<std::string> thinking_labels(const PageJob& job) {
  std::vector<std::string> labels;
  for (const json& e : stored_operator_events(job.data, "op_thinking")) labels.push_back(e.value("label", ""));
  return labels;
}

bool has_label(const std::vector<std::string>& labels, std::string_view prefix) {
  return std::ranges::any_of(labels, [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(OperatorTrivialPage, ASmallStaticPageIsWrittenFromOneModelCallAndCheckedInTheBrowser) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Welcome</title>\n"
      "<style>body{font-family:system-ui;margin:3rem;background:#f4f7fb;color:#172033}</style></head>\n"
      "<body><main><h1>Welcome to Sivora</h1><p>A small page, written at once.</p></main></body></html>\n";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read(false));
  lane.answer_prompts_containing(kTrivialMarker, {page});
  PageJob job;
  run_page_job(lane, "Make a small static page that says Welcome to Sivora", work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done.value("status", ""), "done") << job.done << job.output;
  EXPECT_EQ(read_file_bytes(job.site / "index.html"), page);

  const std::vector<json> asked = lane.completions_containing(kTrivialMarker);
  ASSERT_EQ(asked.size(), 1u) << "one model call writes the page";
  EXPECT_EQ(asked[0]["tools"], json::array()) << "no tool loop";
  EXPECT_TRUE(lane.completions_containing(kLoopMarker).empty()) << job.output;
  EXPECT_EQ(lane.completions().size(),
            asked.size() + lane.completions_containing(ScriptedOperatorLane::kStarterMarker).size())
      << "no build turn reached the model besides the page's one call";
  EXPECT_NE(job.output.find("[Operator] html_dispatch complexity=trivial reason=\"single static HTML file\""),
            std::string::npos)
      << job.output;
  EXPECT_NE(job.output.find("[Operator] trivial_fast_path attempt=1 render_verify=OK DONE index.html"),
            std::string::npos)
      << job.output;
  const std::vector<std::string> labels = thinking_labels(job);
  EXPECT_TRUE(has_label(labels, "Fast-path verification: render-checking the page once in a browser..."))
      << json(labels).dump();
  EXPECT_TRUE(has_label(labels, "\u2713 trivial HTML fast-path verified index.html (")) << json(labels).dump();
}

TEST(OperatorTrivialPage, AReplyThatIsNoPageLeavesTheRequestToTheRoadItHadBefore) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read(true));
  lane.answer_prompts_containing(kTrivialMarker,
                                 {"Sure! I can make that page for you.", "Sure! I can make that page for you."});
  lane.answer_turns_containing(
      kLoopMarker, {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                        "c1", "write_file", {{"path", "index.html"}, {"content", kCounterPage}})}),
                    ScriptedOperatorLane::turn(
                        {ScriptedOperatorLane::tool_call("c2", "run_and_verify", json::object())})});
  PageJob job;
  run_page_job(lane, "Make a small page with a button that counts its clicks", work, job);
  if (HasFatalFailure()) return;

  // Both attempts were refused before anything was written; the second was told why.
  const std::vector<json> asked = lane.completions_containing(kTrivialMarker);
  ASSERT_EQ(asked.size(), 2u) << job.output;
  EXPECT_NE(asked[1].dump().find("The previous candidate failed verification:"), std::string::npos) << asked[1];
  EXPECT_NE(job.output.find("[Operator] trivial_fast_path wrote no page: "), std::string::npos) << job.output;
  const std::vector<std::string> labels = thinking_labels(job);
  EXPECT_TRUE(has_label(labels, "Trivial HTML fast-path produced no page (")) << json(labels).dump();

  // The build the request had without the fast path wrote the page and ended the run.
  EXPECT_FALSE(lane.completions_containing(kLoopMarker).empty()) << job.output;
  EXPECT_EQ(job.done.value("status", ""), "done") << job.done << job.output;
  EXPECT_EQ(read_file_bytes(job.site / "index.html"), kCounterPage);
}

}  // namespace
}  // namespace sivo::e2e
