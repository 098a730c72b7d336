// A small one-page request through the built binary with the clean build loop off: the dispatch
// finds it a trivial single HTML file and the trivial page fast path writes it from one model
// call, with no tool loop; the page is render-checked in Chromium and the run is done with the
// file on disk. When the model answers no page at all, nothing is written by the fast path and the
// request takes the road it had without it (here the model-directed build loop), which builds it.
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

// Hands the task to a node started with the clean build loop off (unless asked on), in the project folder
// `site` (or where the node places a fresh build).
void run_page_job(ScriptedOperatorLane& lane, const std::string& task, TempDir& work, PageJob& job,
                  bool in_site = true, bool clean_loop = false) {
  job.data = work.path() / "data";
  job.site = work.path() / "site";
  fs::create_directories(job.site);
  lane.set_context_size(32768);
  const uint16_t port = free_port();
  auto env = operator_node_env(job.data, port, lane.port());
  env["SIVO_RENDER_PROBE_SETTLE_MS"] = "300";
  env["SIVO_LLAMA_PORT"] = std::to_string(free_port());
  env["SIVO_CLEAN_BUILD_LOOP"] = clean_loop ? "on" : "off";
  NodeProcess node(env, work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::string owner = sign_in_owner_and_guest(port, node.output()).owner;
  ASSERT_FALSE(owner.empty());
  if (in_site) {
    job.done = run_operator_task(port, owner, task, kLaneModel, "trivial", job.site);
  } else {
    const OperatorNode n{port};
    const auto queued =
        n.call("POST", "/api/operator", owner, json{{"task", task}, {"model", kLaneModel}}.dump());
    ASSERT_EQ(queued.first, 200) << queued.second;
    auto [ended, done] = n.wait_job_end(queued.second, owner, 240s);
    ASSERT_TRUE(ended) << done;
    job.done = std::move(done);
  }
  job.output = node.output();
}

std::vector<std::string> thinking_labels(const PageJob& job) {
  std::vector<std::string> labels;
  for (const json& e : stored_operator_events(job.data, "op_thinking"))
    labels.push_back(e.value("label", ""));
  return labels;
}

bool has_label(const std::vector<std::string>& labels, std::string_view prefix) {
  return std::ranges::any_of(labels, [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(OperatorTrivialPage, ASmallStaticPageIsWrittenFromOneModelCallAndCheckedInTheBrowser) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Welcome</title>\n"
      "<meta name=\"description\" content=\"A short welcome to Sivora.\">\n"
      "<style>body{font-family:system-ui;margin:3rem;background:#f4f7fb;color:#172033}</style></head>\n"
      "<body><main><h1>Welcome to Sivora</h1><p>A small page, written at once.</p>\n"
      "<p><a href=\"#about\" style=\"display:inline-block;padding:14px 18px\">Read about us</a></p><section "
      "id=\"about\"><p>We make small things.</p>"
      "</section></main></body></html>\n";
  // A page the closing's finished-page audit finds nothing to mend in (a description, a link).
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read(false));
  lane.answer_prompts_containing(kTrivialMarker, {page});
  PageJob job;
  run_page_job(lane, "Make a small static page that says Welcome to Sivora", work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done.value("status", ""), "done") << job.done << job.output;
  // The page on disk is the model's (the render check's page fixes may add to its head).
  const std::string written = read_file_bytes(job.site / "index.html");
  EXPECT_NE(written.find("<h1>Welcome to Sivora</h1><p>A small page, written at once.</p>"),
            std::string::npos)
      << written;

  const std::vector<json> asked = lane.completions_containing(kTrivialMarker);
  ASSERT_EQ(asked.size(), 1u) << "one model call writes the page";
  // No tool loop: no request of the run offered the model a tool.
  for (const json& body : lane.completions())
    EXPECT_TRUE(!body.contains("tools") || body["tools"].empty())
        << body["messages"].back().dump().substr(0, 600) << "\n"
        << job.output;
  EXPECT_NE(job.output.find("[Operator] html_dispatch complexity=trivial reason=\"single static HTML file\""),
            std::string::npos)
      << job.output;
  EXPECT_NE(job.output.find("[Operator] trivial_fast_path attempt=1 render_verify=OK DONE index.html"),
            std::string::npos)
      << job.output;
  const std::vector<std::string> labels = thinking_labels(job);
  EXPECT_TRUE(has_label(labels, "Fast-path verification: render-checking the page once in a browser..."))
      << json(labels).dump();
  EXPECT_TRUE(has_label(labels, "\u2713 trivial HTML fast-path verified index.html ("))
      << json(labels).dump();
}

// The click counter the build loop writes: a finished page, not a stub.
constexpr const char* kLoopCounterPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Click counter</title>\n"
    "<meta name=\"description\" content=\"A button that counts its clicks.\">\n<style>\n"
    "  body { font-family: system-ui, sans-serif; margin: 2rem; background: #f4f6fb; color: #1d2433; }\n"
    "  main { max-width: 32rem; margin: 0 auto; text-align: center; }\n"
    "  h1 { font-size: 2rem; margin-bottom: 1rem; }\n"
    "  button { font-size: 1.25rem; padding: 0.75rem 1.5rem; min-height: 48px; border-radius: 0.5rem; }\n"
    "  #count { display: block; font-size: 3rem; margin: 1.5rem 0; }\n"
    "</style>\n</head>\n<body>\n<main>\n<h1>Click counter</h1>\n<span id=\"count\">0</span>\n"
    "<button id=\"add\" type=\"button\">Add one</button>\n"
    "<p>Every click adds one to the number above, and the number starts again at zero when the page is "
    "opened.</p>\n</main>\n<script>\n  let clicks = 0;\n  const shown = document.getElementById('count');\n"
    "  function show() {\n    shown.textContent = String(clicks);\n  }\n"
    "  document.getElementById('add').addEventListener('click', () => {\n    clicks += 1;\n    show();\n  "
    "});\n"
    "  show();\n</script>\n</body>\n</html>\n";

TEST(OperatorTrivialPage, AReplyThatIsNoPageLeavesTheRequestToTheRoadItHadBefore) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  // The build's loop: the page written, then checked in the browser.
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read(true));
  lane.answer_turns_containing(
      kLoopMarker, {ScriptedOperatorLane::turn({ScriptedOperatorLane::tool_call(
                        "c1", "write_file", {{"path", "index.html"}, {"content", kLoopCounterPage}})}),
                    ScriptedOperatorLane::turn(
                        {ScriptedOperatorLane::tool_call("c2", "run_and_verify", json::object())})});
  lane.answer_prompts_containing(
      kTrivialMarker, {"Sure! I can make that page for you.", "Sure! I can make that page for you."});
  PageJob job;
  run_page_job(lane, "Make a small page with a button that counts its clicks in index.html", work, job,
               false);
  if (HasFatalFailure()) return;

  // Both attempts were refused before anything was written; the second was told why.
  const std::vector<json> asked = lane.completions_containing(kTrivialMarker);
  ASSERT_EQ(asked.size(), 2u) << job.output;
  EXPECT_NE(asked[1].dump().find("The previous candidate failed verification:"), std::string::npos)
      << asked[1];
  EXPECT_NE(job.output.find("[Operator] trivial_fast_path wrote no page: "), std::string::npos) << job.output;
  const std::vector<std::string> labels = thinking_labels(job);
  EXPECT_TRUE(has_label(labels, "Trivial HTML fast-path produced no page (")) << json(labels).dump();

  // The build the request had without the fast path wrote the page and ended the run.
  EXPECT_FALSE(lane.completions_containing(kLoopMarker).empty()) << job.output;
  EXPECT_EQ(job.done.value("job_status", ""), "done") << job.done << job.output;
  ASSERT_FALSE(job.done["files_changed"].empty()) << job.done;
  const std::string built = read_file_bytes(job.done["files_changed"][0].get<std::string>());
  EXPECT_NE(built.find("<button id=\"add\" type=\"button\">Add one</button>"), std::string::npos) << built;
}

// With the clean build loop on (the default) a small plain landing page the static shortcut does
// not take (no build verb) is the landing-page starter, written by the fast path's single-file
// website writer with the request's demanded text in its note; it passes its exit gate's render
// check in Chromium (the check's screenshot lies beside it), with no model turn.
TEST(OperatorTrivialPage, APlainLandingPageIsTheStarterPageAndPassesItsRenderCheck) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read(false));
  PageJob job;
  run_page_job(
      lane, "I need a landing page for my bakery in crumb.html with the exact text \"Fresh bread & rolls\"",
      work, job, true, true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done.value("status", ""), "done") << job.done << job.output;
  const std::string page = read_file_bytes(job.site / "crumb.html");
  EXPECT_NE(page.find("<title>Northstar</title>"), std::string::npos) << page.substr(0, 400) << job.output;
  EXPECT_NE(page.find("<div class=\"literal-note\"><span>Required text</span><strong>Fresh bread &amp; "
                      "rolls</strong></div>\n      <h1>A sharper way to present your product online.</h1>"),
            std::string::npos)
      << page.substr(0, 12000);
  for (std::string_view section : {"<section id=\"features\">", "<section id=\"stories\">",
                                   "<section id=\"pricing\">", "<section id=\"faq\">", "<section id=\"cta\""})
    EXPECT_NE(page.find(section), std::string::npos) << section;
  // The render check's screenshot, which the site's finishing moves out of the person's way.
  EXPECT_TRUE(fs::exists(job.site / "_scratch" / "crumb.html.shot.png")) << "the render check ran in the browser\n"
                                                                        << job.output;
  EXPECT_NE(job.output.find("[Operator] fast path done: direct_html_fallback"), std::string::npos)
      << job.output;
  const std::vector<std::string> labels = thinking_labels(job);
  EXPECT_TRUE(has_label(labels, "Fast path: writing single-file landing page")) << json(labels).dump();
  EXPECT_EQ(lane.completions().size(),
            lane.completions_containing(ScriptedOperatorLane::kStarterMarker).size())
      << "no build turn reached the model";
}

// A model-written page whose control calls the behaviour contract's actions under the name the
// page never defines (it exposes them as window.__actions): the click check fails in Chromium, the
// deterministic repair rewires the actions to window.__sivoActions, and the repaired page is
// rendered and clicked again and kept, with no second model call.
TEST(OperatorTrivialPage, APageWhoseContractActionsFailTheClickIsRepairedAndCheckedAgain) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is missing - run scripts/setup";
  const std::string page =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Counter</title>\n"
      "<meta name=\"description\" content=\"A button that counts its clicks.\">\n"
      "<style>body{font-family:system-ui;margin:3rem;background:#f4f7fb;color:#172033}"
      "button{font-size:1.1rem;padding:14px 18px;min-height:48px}</style></head>\n"
      "<body><main><h1>Click counter</h1><p id=\"count\">Clicks: 0</p>\n"
      "<button id=\"add\" type=\"button\" onclick=\"window.__sivoActions.increment()\">Add one</button>\n"
      "</main>\n<script>\nconst state = { clicks: 0 };\n"
      "function show() { document.getElementById('count').textContent = 'Clicks: ' + state.clicks; }\n"
      "window.__sivoState = function () { return { clicks: state.clicks }; };\n"
      "window.__actions = {\n  reset() { state.clicks = 0; show(); },\n"
      "  increment() { state.clicks += 1; show(); },\n};\n</script>\n</body></html>\n";
  TempDir work;
  ScriptedOperatorLane lane(kLaneModel, {}, small_page_read(true));
  lane.answer_prompts_containing(kTrivialMarker, {page});
  PageJob job;
  run_page_job(lane, "Make a small page with a button that counts its clicks", work, job);
  if (HasFatalFailure()) return;
  EXPECT_EQ(job.done.value("status", ""), "done") << job.done << job.output;
  EXPECT_EQ(lane.completions_containing(kTrivialMarker).size(), 1u) << "the repair needs no model";

  EXPECT_NE(job.output.find("[Operator] trivial_fast_path attempt=1 control_verify=FAIL problem="),
            std::string::npos)
      << job.output;
  EXPECT_NE(
      job.output.find("[Operator] trivial_fast_path repair applied: fixes=[\"rewired inline handlers to the "
                      "window.__sivoActions object contract\"]"),
      std::string::npos)
      << job.output;
  EXPECT_NE(job.output.find("[Operator] trivial_fast_path repair: artifact now passes verification new_len="),
            std::string::npos)
      << job.output;
  const std::string written = read_file_bytes(job.site / "index.html");
  EXPECT_EQ(written.find("window.__actions"), std::string::npos) << written;
  EXPECT_NE(written.find("window.__sivoActions = {"), std::string::npos) << written;

  const std::vector<std::string> labels = thinking_labels(job);
  const auto at = [&](std::string_view prefix) {
    return std::ranges::find_if(labels, [&](const std::string& l) { return l.starts_with(prefix); }) -
           labels.begin();
  };
  const auto failed = at("Fast-path control check failed (");
  const auto applied = at("Fast-path deterministic repair applied (rewired inline handlers");
  const auto passed = at("\u2713 deterministic repair fixed the page - verification passed");
  const auto verified = at("\u2713 trivial HTML fast-path verified index.html (");
  ASSERT_LT(verified, static_cast<std::ptrdiff_t>(labels.size())) << json(labels).dump();
  EXPECT_LT(failed, applied) << json(labels).dump();
  EXPECT_LT(applied, passed) << json(labels).dump();
  EXPECT_LT(passed, verified) << json(labels).dump();
}

}  // namespace
}  // namespace sivo::e2e
