// The node's artifact build with its real browser checks in Chromium, in process: the operator's
// model call reaches a scripted lane on a loopback socket, the kernel's tool calls run through the
// executor, and the page build loop plays, repairs and gates what was built.
//   - "make a snake game": the first page has a dead Start button and a snake that dies at once;
//     the gameplay verifier fails it, the deterministic rewrite and the lane's SEARCH/REPLACE
//     region repair fix it, the exit gate passes and the result names both repairs.
//   - SIVO_CLEAN_BUILD_LOOP=0: a page is built in three planned steps, each rendered; a step that
//     never renders stays unpassed ("2 of 3 verified, ... bytes").
//   - a cancel during the repair ends the build at once with no browser left.
//   - the step-by-step build's last gates: the reviewer's gaps patched into the page; a dead link
//     found by the walk, repaired by the model and walked again; a repair that breaks the render
//     reverted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "app/operator_wiring.h"
#include "app/testing/operator_lane_state.h"
#include "core/json.h"
#include "core/testing/local_probes.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/stores/conversations.h"
#include "db/stores/users.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/crud_fallback.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/snake_pages.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;
namespace snake = operator_::testing;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kRegionRepairPrompt = "You repair one localized runtime/behavior defect";
constexpr const char* kPlanPrompt = "planning how to build ONE file step by step";
constexpr const char* kStepPrompt = "Return ONLY the exact, complete, current contents of";
constexpr const char* kReviewerPrompt = "You are a DEMANDING reviewer";
constexpr const char* kPatchPrompt = "Keep all working features.";
constexpr const char* kWalkRepairPrompt = "You improve one HTML artifact after a real browser walkthrough";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string counter_page(int step) {
  return "<!doctype html>\n<html><body><h1>Counter step " + std::to_string(step) +
         "</h1><button id=\"b\">0</button>\n<script>\nlet n = 0;\ndocument.getElementById('b').onclick = () "
         "=> "
         "{ document.getElementById('b').textContent = ++n; };\n</script></body></html>\n";
}

// A landing page whose only control is a link to a pricing section it does not have.
std::string dead_link_page() {
  return "<!doctype html>\n<html><head><title>Acme Roasters</title></head><body>\n<nav><a "
         "href=\"#pricing\">Pricing</a></nav>\n<h1>Acme Roasters</h1>\n<p>Small-batch coffee roasted every "
         "Monday and shipped the same week.</p>\n</body></html>\n";
}
std::string linked_page() {
  return "<!doctype html>\n<html><head><title>Acme Roasters</title></head><body>\n<nav><a "
         "href=\"#pricing\">Pricing</a></nav>\n<h1>Acme Roasters</h1>\n<p>Small-batch coffee roasted every "
         "Monday and shipped the same week.</p>\n<section id=\"pricing\"><h2>Pricing</h2><p>Starter bag $14, "
         "monthly subscription $12.</p></section>\n</body></html>\n";
}

class PageBuildLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("SIVO_RENDER_PROBE_SETTLE_MS", "300", 1);
    ::setenv("SIVO_GAMEPLAY_PROBE_SETTLE_MS", "300", 1);
    ::setenv("SIVO_BEHAVIOR_PROBE_SETTLE_MS", "300", 1);
    ::setenv("SIVO_BEHAVIOR_PROBE_FRESH_SETTLE_MS", "300", 1);
    ::setenv("SIVO_GAMEPLAY_PROBE_PLAY_PERCENT", "50", 1);
    ::setenv("SIVO_BEHAVIOR_PROBE_PLAY_PERCENT", "50", 1);
    // The test pages' controls change the page in their own click handlers, and nothing of them
    // waits for a scroll.
    ::setenv("SIVO_WALKTHROUGH_SETTLE_MS", "300", 1);
    ::setenv("SIVO_WALKTHROUGH_CLICK_MS", "150", 1);
    ::setenv("SIVO_PAGE_QUALITY_WAIT_PERCENT", "50", 1);
    ::setenv("SIVO_BEHAVIOR_PROBE_CLICK_MS", "250", 1);
  }
  // Render checks ask the node's long-lived verifier, as they do in the node, unless a test makes
  // every check start its own browser.
  void SetUp() override { ::unsetenv("SIVO_DISABLE_PERSISTENT_VERIFIER"); }

  void start(std::vector<json> turns, std::string request) {
    request_ = std::move(request);
    lane_ = std::make_unique<ScriptedOperatorLane>(kModel, std::move(turns));
    state_ = app::testing::state_on_operator_lane(server::testing::open_db(dir_.file("sivora.db")),
                                                  lane_->port(), blocking_);
    operator_::OperatorServices services = node_operator_services(*state_, dir_.path());
    services.env = &env_;
    NodePageChecks checks = node_page_checks(*state_, dir_.path());
    services.browser_checks = std::move(checks.checks);
    install_operator_services(*state_, std::move(services));
    run_ = app::testing::scripted_model_run(request_, kModel);
    ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
    auto conversation = db::insert_conversation_row(*state_->database, nullptr, "page build");
    ASSERT_TRUE(conversation);
    run_->conversation_id = *conversation;
    run_->session_key = "session-1";
    build_dir_ = work_.path() / "build";
    fs::create_directories(build_dir_);
    run_->project_folder = build_dir_;
  }

  operator_::builder::BuildArtifactOutcome build() {
    operator_::builder::BuildArtifactRequest request{.run = run_,
                                                   .task = request_,
                                                   .core_request = request_,
                                                   .build_dir = build_dir_,
                                                   .model = kModel,
                                                   .model_port = lane_->port()};
    return sivo::testing::run_awaitable(operator_::builder::build_artifact(*state_, std::move(request)));
  }

  json write_page(const std::string& id, const std::string& content) const {
    return ScriptedOperatorLane::tool_call(
        id, "write_file", {{"path", (build_dir_ / "index.html").string()}, {"content", content}});
  }
  static json complete(const std::string& id) {
    return ScriptedOperatorLane::tool_call(id, "task_complete", {{"summary", "Built the page."}});
  }
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& e : app::testing::run_events_of_type(*run_, seen_, "op_thinking"))
      out.push_back(e.value("label", ""));
    return out;
  }
  bool saw(std::string_view part) {
    for (const auto& l : labels())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  sivo::testing::TempDir dir_, work_;
  MapEnv env_;
  http::BlockingPool blocking_{"sivo-test-block", 1 << 20, 2, {}};
  std::unique_ptr<ScriptedOperatorLane> lane_;
  std::shared_ptr<server::AppState> state_;
  std::shared_ptr<operator_::RunContext> run_;
  fs::path build_dir_;
  std::string request_;
  std::vector<json> seen_;
};

TEST_F(PageBuildLoop, TheSnakeGameIsPlayedRepairedAndShipsPlayable) {
  start({ScriptedOperatorLane::turn({write_page("call_w", snake::faulty_snake_page())}),
         ScriptedOperatorLane::turn({complete("call_d")})},
        "make a snake game");
  lane_->answer_prompts_containing(kRegionRepairPrompt, {snake::snake_loop_search_replace()});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  const fs::path page = build_dir_ / "index.html";
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  EXPECT_EQ(read(page), snake::repaired_snake_page());
  const std::string& summary = outcome.result->summary;
  EXPECT_NE(summary.find("artifact exit gate passed"), std::string::npos) << summary;
  EXPECT_NE(
      summary.find("Repairs: deterministic web repair: rewired inline handlers to the window.__sivoActions "
                   "object contract; region repair of gameplay-"),
      std::string::npos)
      << summary;
  EXPECT_EQ(outcome.result->files_changed, std::vector<std::string>{page.string()});
  // The region repair was asked once, for the loop, with the failure the normalized page still had.
  const auto asked = lane_->completions_containing(kRegionRepairPrompt);
  ASSERT_EQ(asked.size(), 1u);
  const std::string user = asked[0]["messages"][1]["content"];
  EXPECT_NE(user.find("instant_terminal"), std::string::npos) << user;
  EXPECT_NE(user.find(snake::kSnakeUnthrottledLoop), std::string::npos);
  EXPECT_TRUE(saw("Gameplay verifier found a problem"));
  // The kernel rewires the page's controls itself right after the write, before its first look.
  EXPECT_TRUE(saw("Auto-repaired the page deterministically (rewired inline handlers"));
  EXPECT_TRUE(saw("✓ best-of-3 region repair kept candidate 1 (attempt 1)"));
  EXPECT_TRUE(saw("Running enforced gameplay gate"));
  EXPECT_TRUE(saw("✓ final artifact verification gate passed"));
}

TEST_F(PageBuildLoop, WithoutTheCleanLoopAPageIsBuiltInThreeRenderedSteps) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  start({}, "index.html with a button that counts clicks");
  lane_->answer_prompts_containing(kPlanPrompt,
                                   {R"({"steps":["Add the heading","Add the button","Count clicks"]})"});
  lane_->answer_prompts_containing(kStepPrompt, {counter_page(1), counter_page(2), counter_page(3)});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  EXPECT_TRUE(outcome.result->summary.starts_with(
      fmt::format("Built index.html in 3 verified steps ({} bytes).\n\nartifact exit gate passed",
                  counter_page(3).size())))
      << outcome.result->summary;
  EXPECT_EQ(read(build_dir_ / "index.html"), counter_page(3));
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(saw(fmt::format("✓ step {}/3 done", n))) << n;
  EXPECT_TRUE(saw("✓ agentic UI walkthrough passed (1 control(s) exercised)")) << [&] {
    std::string all;
    for (const auto& l : labels()) all += l + "\n";
    return all;
  }();
  EXPECT_EQ(lane_->completions_containing(kStepPrompt).size(), 3u);
  // The plan is the target's own, every item passed.
  auto plan = parse_json(read(build_dir_ / ".sivo" / "index.html.plan.json"));
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ((*plan)["items"].size(), 3u);
  for (const auto& item : (*plan)["items"]) EXPECT_EQ(item["passes"], true) << item.dump();
  EXPECT_FALSE(fs::exists(build_dir_ / ".sivo" / "plan.json"));
}

// On the verified 2D path a step that writes its own canvas lookup, key listeners, clearing and
// frame loop is moved onto the prelude's helpers before it is rendered.
TEST_F(PageBuildLoop, OnTheVerified2DPathAStepWithItsOwnPlumbingIsMovedOntoTheHelpers) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  env_.set("SIVO_ENABLE_VERIFIED_2D_GAME_PRIMITIVES_PATH", "1");
  start({}, "make a snake game");
  run_->set_request_read(operator_::RequestRead{.makes = "game",
                                                .interactive = operator_::Tristate::yes,
                                                .keeps_moving_on_its_own = operator_::Tristate::yes});
  lane_->answer_prompts_containing(kPlanPrompt, {R"({"steps":["Build the snake game","Keep it as it is"]})"});
  // The second step writes its own plumbing again, on top of a page already moved onto the helpers.
  lane_->answer_prompts_containing(kStepPrompt,
                                   {snake::raw_plumbing_snake_page(), snake::raw_plumbing_snake_page()});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_TRUE(
      saw("; verified 2D deterministic repair (C raw canvas acquire -> getCanvas2D, F raw key listeners "
          "-> makeInput, E thin RAF bootstrap -> startLoop, D full-surface clearRect -> clearCanvas, G "
          "synthesize minimal canonical glue)"))
      << [&] {
           std::string all;
           for (const auto& l : labels()) all += l + "\n";
           return all;
         }();
  for (int n = 1; n <= 2; ++n) EXPECT_TRUE(saw(fmt::format("✓ step {}/2 done", n))) << n;
  // The second step is asked to build on the page the first step left composed.
  const auto steps = lane_->completions_containing(kStepPrompt);
  ASSERT_EQ(steps.size(), 2u);
  const std::string asked = steps[1]["messages"][1]["content"];
  const size_t shown = asked.find("Here is the current index.html - keep ALL of it working:");
  ASSERT_NE(shown, std::string::npos) << asked;
  EXPECT_NE(asked.find("const loop = startLoop({ ctx, update, draw });", shown), std::string::npos) << asked;
  const std::string page = read(build_dir_ / "index.html");
  EXPECT_NE(page.find("const loop = startLoop({ ctx, update, draw });"), std::string::npos) << page;
  EXPECT_EQ(page.find("requestAnimationFrame(frame)"), std::string::npos) << page;
  EXPECT_EQ(outcome.result->summary.find("must compose from the verified plumbing helpers"),
            std::string::npos)
      << outcome.result->summary;
}

TEST_F(PageBuildLoop, AStepThatNeverRendersStaysUnpassed) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  start({}, "index.html with a button that counts clicks");
  const std::string throws =
      "<!doctype html>\n<html><body><h1>Broken</h1>\n<script>\nconst items = [];\nitems.first.name = 'x';\n"
      "</script></body></html>\n";
  lane_->answer_prompts_containing(kPlanPrompt,
                                   {R"({"steps":["Add the heading","Add the button","Count clicks"]})"});
  lane_->answer_prompts_containing(kStepPrompt, {counter_page(1), throws, throws, throws, counter_page(3)});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "partial") << outcome.result->summary;
  EXPECT_TRUE(outcome.result->summary.starts_with(
      fmt::format("Built index.html in 3 steps (2 of 3 verified, {} bytes).", counter_page(3).size())))
      << outcome.result->summary;
  EXPECT_TRUE(saw("Step 2 wouldn't verify - keeping the last working version and continuing."));
  auto plan = parse_json(read(build_dir_ / ".sivo" / "index.html.plan.json"));
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["items"][0]["passes"], true);
  EXPECT_EQ((*plan)["items"][1]["passes"], false);
  EXPECT_EQ((*plan)["items"][2]["passes"], true);
}

TEST_F(PageBuildLoop, TheReviewersGapsArePatchedIntoThePage) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  start({}, "index.html with a button that counts clicks");
  lane_->answer_prompts_containing(kPlanPrompt, {R"({"steps":["Add the heading","Count clicks"]})"});
  lane_->answer_prompts_containing(kStepPrompt, {counter_page(1), counter_page(2)});
  lane_->answer_prompts_containing(
      kReviewerPrompt,
      {R"(Review: {"ok": false, "missing": ["a footer", {"x": 1}, "a reset button"]} done)"});
  lane_->answer_prompts_containing(kPatchPrompt, {"```html\n" + counter_page(9) + "```"});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  EXPECT_EQ(read(build_dir_ / "index.html"), counter_page(9));
  EXPECT_TRUE(saw("Checking the result back against what was asked..."));
  EXPECT_TRUE(saw("Patching 2 gap(s) it found..."));
  const auto patches = lane_->completions_containing(kPatchPrompt);
  ASSERT_EQ(patches.size(), 1u);
  const std::string user = patches[0]["messages"][1]["content"];
  EXPECT_NE(
      user.find("Fix/complete these items versus the request, without breaking anything: a footer; a reset "
                "button"),
      std::string::npos)
      << user;
  EXPECT_NE(user.find(counter_page(2)), std::string::npos) << "the patch starts from the built page";
}

TEST_F(PageBuildLoop, ADeadLinkFoundByTheWalkIsRepairedAndWalkedAgain) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  start({}, "index.html landing page with a pricing link");
  lane_->answer_prompts_containing(kPlanPrompt, {R"({"steps":["Add the heading","Add the nav"]})"});
  lane_->answer_prompts_containing(kStepPrompt, {dead_link_page(), dead_link_page()});
  lane_->answer_prompts_containing(kWalkRepairPrompt, {linked_page()});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  EXPECT_EQ(read(build_dir_ / "index.html"), linked_page());
  EXPECT_NE(outcome.result->summary.find("Repairs: walkthrough repair of 1 control(s) (round 1)"),
            std::string::npos)
      << outcome.result->summary;
  EXPECT_EQ(outcome.result->summary.find("do not work yet"), std::string::npos) << outcome.result->summary;
  EXPECT_TRUE(saw("Walking the UI like a user (round 1)..."));
  EXPECT_TRUE(saw("Agentic walkthrough found 1 control/intent issue(s); building the missing behavior..."));
  EXPECT_TRUE(saw("Walking the repaired UI like a user once more..."));
  EXPECT_TRUE(saw("✓ agentic UI walkthrough passed (1 control(s) exercised)"));
  const auto asked = lane_->completions_containing(kWalkRepairPrompt);
  ASSERT_EQ(asked.size(), 1u);
  const std::string user = asked[0]["messages"][1]["content"];
  EXPECT_NE(user.find("verdict: incomplete-target\n  observed: href #pricing has no matching section"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find(dead_link_page()), std::string::npos);
  // The panel saw the rewrite.
  bool diffed = false;
  for (const auto& e : seen_)
    if (e.value("type", "") == "tool_result" && e.value("tool", "") == "edit_file") diffed = true;
  EXPECT_TRUE(diffed);
}

TEST_F(PageBuildLoop, AWalkRepairThatBreaksTheRenderIsReverted) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  start({}, "index.html landing page with a pricing link");
  lane_->answer_prompts_containing(kPlanPrompt, {R"({"steps":["Add the heading","Add the nav"]})"});
  lane_->answer_prompts_containing(kStepPrompt, {dead_link_page(), dead_link_page()});
  lane_->answer_prompts_containing(
      kWalkRepairPrompt,
      {"<!doctype html>\n<html><body><section id=\"pricing\">Plans</section>\n<script>\nconst "
       "plans = [];\nplans.first.name = 'x';\n</script></body></html>\n"});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "partial") << outcome.result->summary;
  EXPECT_EQ(read(build_dir_ / "index.html"), dead_link_page());
  EXPECT_NE(outcome.result->summary.find("Controls that do not work yet:\n- control: `a Pricing`"),
            std::string::npos)
      << outcome.result->summary;
  EXPECT_TRUE(saw("⤺ agentic walkthrough repair broke render ("));
  EXPECT_FALSE(saw("Walking the repaired UI like a user once more..."));
}

TEST_F(PageBuildLoop, ATrackerAppThatFailsTheExitGateIsReplacedByTheVerifiedTracker) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  const std::string request =
      "index.html: a web app to add, edit and delete expenses with a running total in localStorage";
  start({}, request);
  operator_::RequestRead asked;
  asked.interactive = operator_::Tristate::yes;
  run_->set_request_read(asked);
  // The authored app works by hand but its contract's state is a list, which the behaviour
  // verifier refuses, and nothing repairs it.
  const std::string authored =
      "<!doctype html>\n<html><body><h1>Expenses</h1><button id=\"add\">Add expense</button><ul "
      "id=\"list\"></ul>\n<script>\nconst items = [];\ndocument.getElementById('add').onclick = () => { "
      "items.push(1); document.getElementById('list').textContent = String(items.length); "
      "};\nwindow.__sivoState = () "
      "=> [items.length];\nwindow.__sivoActions = { add: () => items.push(1) };\n</script></body></html>\n";
  lane_->answer_prompts_containing(kPlanPrompt, {R"({"steps":["Add the list","Add the button"]})"});
  lane_->answer_prompts_containing(kStepPrompt, {authored, authored});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  EXPECT_EQ(read(build_dir_ / "index.html"), operator_::builder::crud_fallback_page(request));
  const std::string& summary = outcome.result->summary;
  EXPECT_NE(
      summary.find("The authored app failed the exit gate (Still converging: interactivity is not yet fully "
                   "verified (contract_state_invalid"),
      std::string::npos)
      << summary;
  EXPECT_NE(summary.find("Repairs: verified CRUD/tracker fallback"), std::string::npos) << summary;
  EXPECT_TRUE(saw("Final behavior gate found an issue: contract_state_invalid"));
  EXPECT_TRUE(saw("Authored app failed final behavior verification; using verified CRUD/tracker fallback"));
  EXPECT_TRUE(saw("✓ verified CRUD/tracker fallback passed render and behavior gates"));
}

// A scene drawn on a canvas: a dark sky with bright bands, so its screenshot has lit pixels and spread.
std::string scene_page(int step) {
  return "<!doctype html>\n<html><head><title>Night city " + std::to_string(step) +
         "</title></head><body style=\"margin:0;background:#000\">\n<canvas id=\"scene\" width=\"900\" "
         "height=\"600\"></canvas>\n<script>\nconst ctx = "
         "document.getElementById('scene').getContext('2d');\nfunction "
         "draw(t) {\n  ctx.fillStyle = '#050510';\n  ctx.fillRect(0, 0, 900, 600);\n  for (let i = 0; i < "
         "12; i++) {\n    "
         "ctx.fillStyle = `hsl(${(i * 30 + t / 20) % 360}, 80%, 60%)`;\n    ctx.fillRect(i * 75, 200 + (i % "
         "3) * 60, 60, "
         "400);\n  }\n  "
         "requestAnimationFrame(draw);\n}\nrequestAnimationFrame(draw);\n</script></body></html>\n";
}

TEST_F(PageBuildLoop, ALiveSceneIsRenderedOnItsCanvasAndReviewedWithItsMeasuredRichness) {
  env_.set("SIVO_CLEAN_BUILD_LOOP", "0");
  start({}, "index.html: a real-time night city scene");
  operator_::RequestRead asked;
  asked.real_time_3d = operator_::Tristate::yes;
  run_->set_request_read(asked);
  lane_->answer_prompts_containing(kPlanPrompt, {R"({"steps":["Draw the sky","Add the towers"]})"});
  lane_->answer_prompts_containing(kStepPrompt, {scene_page(1), scene_page(2)});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  // No vision lane here: the review finds nothing and names the richness the render measured.
  std::string looked;
  for (const auto& l : labels())
    if (l.starts_with("👁 visual review: looks good (richness ")) looked = l;
  ASSERT_FALSE(looked.empty()) << outcome.result->summary;
  const double richness = std::stod(looked.substr(looked.find("(richness ") + 10));
  EXPECT_GT(richness, 1.0) << looked;
  EXPECT_TRUE(fs::exists(build_dir_ / "index.html.before.png"));
}

// The gameplay probes' node processes staged under `root` (their script's folder also holds their
// browser's profile); other tests' probes run beside these.
std::set<std::string> gameplay_probe_folders(const fs::path& root) {
  std::set<std::string> out;
  for (const std::string& cmdline : sivo::testing::process_command_lines()) {
    const size_t at = cmdline.find("/sivo_web_game_verify.mjs");
    if (at == std::string::npos) continue;
    const size_t begin = cmdline.rfind(' ', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    const std::string folder = cmdline.substr(from, at - from);
    if (folder.starts_with(root.string())) out.insert(folder);
  }
  return out;
}

TEST_F(PageBuildLoop, ACancelEndsTheRepairLoopAtOnceWithNoBrowserLeft) {
  // Every check runs its own browser, so the cancel can be seen leaving none.
  ::setenv("SIVO_DISABLE_PERSISTENT_VERIFIER", "1", 1);
  start({ScriptedOperatorLane::turn({write_page("call_w", snake::faulty_snake_page())}),
         ScriptedOperatorLane::turn({complete("call_d")})},
        "make a snake game");
  lane_->answer_prompts_containing(kRegionRepairPrompt, {snake::snake_loop_search_replace()});
  std::atomic<bool> done{false};
  std::set<std::string> folders;
  // The kernel rewired the controls right after the write, so the exit gate's first play leads
  // straight to the model's region repair: cancel while that play runs.
  std::thread watcher([&] {
    while (!done) {
      for (const auto& f : gameplay_probe_folders(dir_.path() / "tmp")) folders.insert(f);
      if (folders.size() >= 1) {
        run_->cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const operator_::builder::BuildArtifactOutcome outcome = build();
  done = true;
  watcher.join();
  ASSERT_EQ(folders.size(), 1u) << "the gate's play was never seen";
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "cancelled") << outcome.result->summary;
  EXPECT_TRUE(lane_->completions_containing(kRegionRepairPrompt).empty())
      << "no model repair after the cancel";
  for (const auto& folder : folders) EXPECT_FALSE(sivo::testing::process_with_marker(folder)) << folder;
  EXPECT_TRUE(gameplay_probe_folders(dir_.path() / "tmp").empty());
}

}  // namespace
}  // namespace sivo::app
