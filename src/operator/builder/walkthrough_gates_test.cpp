// The readers of the step-by-step build's last gates: the reviewer's gaps, the refusal of a
// whole-file candidate, the walkthrough's issue text, and the vision review of a screenshot
// against a stand-in vision lane on a real loopback socket (the request it reads, the answers it
// gives, and what is never sent).
#include "operator/builder/walkthrough_gates.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <mutex>

#include "core/base64.h"
#include "core/env.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "operator/builder/crud_fallback.h"
#include "operator/builder/vision_review.h"
#include "operator/testing/case_rows.h"
#include "operator/testing/scripted_web_repair_ports.h"

namespace sivo::operator_::builder {
namespace {

using nlohmann::json;
namespace asio = boost::asio;

TEST(WalkthroughGates, ReviewGapsAreReadOnlyFromAFalseVerdict) {
  struct Case {
    const char* name;
    std::string reply;
    std::vector<std::string> gaps;
  };
  const std::vector<Case> cases = {
      {"false with items",
       R"({"ok":false,"missing":["a footer","a contact form"]})",
       {"a footer", "a contact form"}},
      {"false and empty", R"({"ok":false,"missing":[]})", {}},
      {"true with items", R"({"ok":true,"missing":["a footer"]})", {}},
      {"ok not a boolean", R"({"ok":"false","missing":["a footer"]})", {}},
      {"ok missing", R"({"missing":["a footer"]})", {}},
      {"mixed items keep the strings", R"({"ok":false,"missing":["a",{"b":1},2,"c"]})", {"a", "c"}},
      {"only five of eight",
       R"({"ok":false,"missing":["1","2","3","4","5","6","7","8"]})",
       {"1", "2", "3", "4", "5"}},
      {"wrapped in prose", "Here you go: {\"ok\": false, \"missing\": [\"stars\"]} hope it helps", {"stars"}},
      {"not JSON", "looks fine to me", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(review_gaps(c.reply), c.gaps) << c.name;
}

// The request self-check: the reviewer's string gaps (at most five) are patched in one whole-file
// pass asked with the build's own rule blocks; the patch is kept only when the page still renders,
// else the page on disk is put back.
TEST(WalkthroughGates, TheSelfCheckPatchesTheReviewersGapsWithTheBuildsRulesAndKeepsOnlyARenderingPatch) {
  sivo::testing::TempDir dir;
  const std::filesystem::path page = dir.path() / "index.html";
  const std::string current = "<!doctype html><html><body>v1</body></html>\n";
  const std::string patched = "<!doctype html><html><body>v2 with a footer</body></html>";
  for (const bool renders : {true, false}) {
    std::ofstream(page) << current;
    operator_::testing::ScriptedWebRepairPorts ports;
    std::vector<json> bodies;
    std::vector<std::string> labels;
    ports.script.call_model = [&](json body) -> asio::awaitable<Result<json>> {
      bodies.push_back(body);
      co_return json{{"message",
                      {{"content", bodies.size() == 1
                                       ? std::string(R"({"ok":false,"missing":["a footer",{"x":1},"a contact form"]})")
                                       : patched}}}};
    };
    ports.script.render = [&](std::filesystem::path, bool, bool) -> asio::awaitable<CheckResult> {
      co_return renders ? CheckResult::pass() : CheckResult::fail("Uncaught TypeError");
    };
    ports.script.emit = [&](json e) { labels.push_back(e.value("label", "")); };
    WalkthroughGateInput input{.task = "a bakery site with a footer and a contact form",
                               .model = "m",
                               .target = page,
                               .walk_repair_blocks = " THE BUILD'S OWN BLOCKS."};
    std::string text = current;
    sivo::testing::run_awaitable(run_request_self_check(ports, input, text));
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["options"]["temperature"], 0.2);
    EXPECT_EQ(bodies[0]["options"]["num_predict"], 400);
    const std::string system = bodies[1]["messages"][0]["content"];
    EXPECT_TRUE(system.ends_with(std::string(extra_mile_block()) + " THE BUILD'S OWN BLOCKS.")) << system;
    const std::string user = bodies[1]["messages"][1]["content"];
    EXPECT_NE(user.find("Fix/complete these items versus the request, without breaking anything: a footer; a contact "
                        "form\n\nReturn the COMPLETE updated file."),
              std::string::npos)
        << user;
    EXPECT_NE(std::find(labels.begin(), labels.end(), "Patching 2 gap(s) it found..."), labels.end());
    std::ifstream in(page);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, renders ? patched + "\n" : current) << renders;
    EXPECT_EQ(on_disk, text) << renders;
  }
}

// A target that is not a page takes a patch without closing tags and is never browser-checked.
TEST(WalkthroughGates, TheSelfCheckPatchOfAFileThatIsNoPageStandsWithoutARender) {
  sivo::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "notes.md";
  const std::string current = "# Notes\n";
  std::ofstream(file) << current;
  operator_::testing::ScriptedWebRepairPorts ports;
  int calls = 0, renders = 0;
  ports.script.call_model = [&](json) -> asio::awaitable<Result<json>> {
    ++calls;
    co_return json{{"message",
                    {{"content", calls == 1 ? std::string(R"({"ok":false,"missing":["a summary"]})")
                                            : std::string("# Notes\n\nA summary.")}}}};
  };
  ports.script.render = [&](std::filesystem::path, bool, bool) -> asio::awaitable<CheckResult> {
    ++renders;
    co_return CheckResult::fail("not a page");
  };
  WalkthroughGateInput input{.task = "notes with a summary", .model = "m", .target = file, .html_target = false};
  std::string text = current;
  sivo::testing::run_awaitable(run_request_self_check(ports, input, text));
  EXPECT_EQ(text, "# Notes\n\nA summary.\n");
  EXPECT_EQ(renders, 0);
  std::ifstream in(file);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), text);
}

TEST(WalkthroughGates, AWholeFileCandidateIsRefusedWhenEmptyCutOffOrToolText) {
  struct Case {
    const char* name;
    std::string candidate;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"complete page", "<!doctype html><html><body><script>let a=1;</script></body></html>", false},
      {"page without script", "<html><body>Hi</body></HTML>", false},
      {"empty", " \n", true},
      {"one character", "x", true},
      {"no closing html", "<html><body>Hi</body>", true},
      {"open script", "<html><body><script>let a = 1;</body></html>", true},
      {"tool-call text", "<tool_call>{\"name\":\"write_file\"}</tool_call><html></html>", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_file_candidate_refusal(c.candidate).has_value(), c.refused) << c.name;
  // A file that is not a page has no closing tags to lack.
  EXPECT_FALSE(whole_file_candidate_refusal("<html><body>Hi</body>", false));
  EXPECT_TRUE(whole_file_candidate_refusal("x", false));
  EXPECT_TRUE(whole_file_candidate_refusal("<tool_call>{}</tool_call>", false));
}

TEST(WalkthroughGates, ThePageIsTakenFromTheReply) {
  const std::string page = "<!doctype html>\n<html><body>Hi</body></html>";
  EXPECT_EQ(extract_page_from_reply("```html\n" + page + "\n```"), page);
  EXPECT_EQ(extract_page_from_reply("Here is the page:\n" + page + "\nEnjoy."), page);
  EXPECT_EQ(extract_page_from_reply("  plain text  "), "plain text");
  // A page written through a write_file call is the call's content, not its escaped JSON.
  const std::string call = "<tool_call>" +
                           nlohmann::json{{"name", "write_file"}, {"args", {{"path", "index.html"}, {"content", page}}}}.dump() +
                           "</tool_call>";
  EXPECT_EQ(extract_page_from_reply(call), page);
}

TEST(WalkthroughGates, TheIssueTextCarriesTheVisualJudgementAfterTheLines) {
  const std::string lines = "- control: `a Pricing`\n  verdict: incomplete-target\n";
  EXPECT_EQ(walkthrough_issue_text(lines, std::nullopt), std::string(lines, 0, lines.size() - 1));
  EXPECT_EQ(walkthrough_issue_text("", std::nullopt), "No visible interactive controls were found.");
  EXPECT_EQ(
      walkthrough_issue_text(lines, std::string("too dark")),
      std::string(lines, 0, lines.size() - 1) + "\n\nVisual judgement after the walkthrough:\ntoo dark");
  EXPECT_EQ(walkthrough_issue_text(lines, std::string("  ")), std::string(lines, 0, lines.size() - 1));
  EXPECT_EQ(walkthrough_rounds(false), 1u);
  EXPECT_EQ(walkthrough_rounds(true), 2u);
}

TEST(CrudFallback, OnlyAClearTrackerRequestGetsTheVerifiedTracker) {
  struct Case {
    const char* request;
    bool interactive;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"a web app that adds, edits and deletes expenses with a running total in localStorage", true, true},
      {"a web app that adds and edits expenses with a running total in localStorage", true, false},
      {"a CRUD planner app with a category for each task", true, true},
      {"a web app that adds, edits and deletes expenses with a running total in localStorage", false, false},
      {"a dashboard to add, edit and delete notes", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crud_fallback_applies(c.request, c.interactive), c.applies) << c.request;

  struct Fill {
    const char* request;
    const char* title;
    const char* label;
    const char* key;
  };
  const std::vector<Fill> fills = {
      {"an expense app", "Expense Tracker", "Expense", "sivo-expense-tracker-records"},
      {"a dashboard of expenses", "Expense Tracker", "Expense", "sivo-expense-tracker-records"},
      {"a data dashboard", "Data Dashboard", "Entry", "sivo-data-dashboard-records"},
      {"a CRUD planner app", "Planner", "Entry", "sivo-planner-records"},
      {"a habit app", "Tracker", "Entry", "sivo-tracker-records"},
  };
  for (const auto& f : fills) {
    const CrudFallbackFill fill = crud_fallback_fill(f.request);
    EXPECT_EQ(fill.title, f.title) << f.request;
    EXPECT_EQ(fill.item_label, f.label) << f.request;
    EXPECT_EQ(fill.storage_key, f.key) << f.request;
  }
  const std::string page = crud_fallback_page("an expense app");
  EXPECT_EQ(page.find("{{"), std::string::npos);
  EXPECT_NE(page.find("<title>Expense Tracker</title>"), std::string::npos);
  EXPECT_NE(page.find("const STORAGE_KEY = 'sivo-expense-tracker-records';"), std::string::npos);
  EXPECT_NE(page.find(">Add Expense</button>"), std::string::npos);
}

// The tracker is written whole, told to the panel as a write and recorded as the run's file, then
// rendered; a render that fails leads the error with the gate's failure.
TEST(CrudFallback, TheTrackerIsWrittenLikeAToolWriteAndRecorded) {
  for (const bool renders : {true, false}) {
    sivo::testing::TempDir dir;
    const std::filesystem::path target = dir.path() / "app" / "index.html";
    std::vector<json> events;
    RunList<std::string> written;
    sivo::operator_::testing::ScriptedWebRepairPorts ports;
    ports.script.emit = [&](json e) { events.push_back(std::move(e)); };
    ports.written_files = &written;
    ports.script.render = [&](std::filesystem::path, bool, bool) -> asio::awaitable<CheckResult> {
      co_return renders ? CheckResult::pass() : CheckResult::fail("blank page");
    };
    std::string current;
    const auto error = sivo::testing::run_awaitable(
        run_crud_fallback(ports, target, "an expense app", "gate failed", false, false, current));
    EXPECT_EQ(written.snapshot(), std::vector<std::string>{target.string()});
    bool told = false;
    for (const auto& e : events) told = told || e.value("phase", "") == "standalone_fast_path";
    EXPECT_TRUE(told);
    if (renders) {
      EXPECT_FALSE(error);
      EXPECT_EQ(current, crud_fallback_page("an expense app"));
    } else {
      ASSERT_TRUE(error);
      EXPECT_TRUE(
          error->starts_with("gate failed; verified CRUD/tracker fallback failed render verification"))
          << *error;
    }
  }
}

// A tracker that cannot be written says why after the gate's failure.
TEST(CrudFallback, AWriteThatFailsNamesItsReason) {
  sivo::testing::TempDir dir;
  dir.write("app", "a file where the page's folder would be");
  sivo::operator_::testing::ScriptedWebRepairPorts ports;
  std::string current;
  const auto error = sivo::testing::run_awaitable(run_crud_fallback(
      ports, dir.path() / "app" / "index.html", "an expense app", "gate failed", false, false, current));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("gate failed; additionally could not write verified CRUD/tracker fallback: "
                                 "could not create parent directory for "))
      << *error;
  EXPECT_TRUE(current.empty());
}

// The behaviour verifier is asked with the build's game flag, and its failure leads with the gate's.
TEST(CrudFallback, TheBehaviourCheckIsAskedWithTheBuildsGameFlag) {
  for (const bool game : {false, true}) {
    sivo::testing::TempDir dir;
    const std::filesystem::path target = dir.path() / "index.html";
    RunList<std::string> written;
    sivo::operator_::testing::ScriptedWebRepairPorts ports;
    ports.written_files = &written;
    ports.script.render = [](std::filesystem::path, bool, bool) -> asio::awaitable<CheckResult> {
      co_return CheckResult::pass();
    };
    std::vector<bool> asked;
    ports.script.behavior = [&](std::filesystem::path, bool is_game) -> asio::awaitable<CheckResult> {
      asked.push_back(is_game);
      co_return is_game ? CheckResult::fail("no game hooks") : CheckResult::pass();
    };
    std::string current;
    const auto error = sivo::testing::run_awaitable(
        run_crud_fallback(ports, target, "an expense app", "gate failed", false, game, current));
    EXPECT_EQ(asked, std::vector<bool>{game});
    EXPECT_EQ(error.has_value(), game);
    if (error) {
      EXPECT_EQ(*error, "gate failed; verified CRUD/tracker fallback failed behavior verification: no game hooks");
    }
  }
}

TEST(VisionReview, TheAnswerIsReadAsProblemsOrNone) {
  const std::vector<testing::Row<std::string, std::optional<std::string>>> cases = {
      {"GOOD.", std::nullopt},
      {"good", std::nullopt},
      {"PROBLEMS: too dark; no focal subject", "too dark; no focal subject"},
      {"Looks fine", std::nullopt},
      {"It looks a bit empty", "It looks a bit empty"},
      {"PROBLEM", "PROBLEM"},
      {"PROBLEMS:   ", std::nullopt},
      {"   ", std::nullopt},
  };
  testing::expect_rows(cases, [](const std::string& content) { return vision_review_issues(content); });
}

// A vision lane stand-in: keeps each request body and answers with the set content and status.
struct VisionLaneStandIn {
  std::mutex mutex;
  std::vector<json> bodies;
  std::string content = "PROBLEMS: washed-out hero; sparse footer";
  int status = 200;
  sivo::testing::StubHttpServer server{
      [this](const sivo::testing::StubRequest& request, sivo::testing::StubConnection& c) {
        int answer_status;
        std::string content_now;
        {
          std::lock_guard lock(mutex);
          bodies.push_back(json::parse(request.body));
          answer_status = status;
          content_now = content;
        }
        c.send_response(answer_status, "application/json",
                        json{{"choices", {{{"message", {{"content", content_now}}}}}}}.dump());
      }};
};

class VisionReviewLane : public ::testing::Test {
 protected:
  void SetUp() override {
    ports_.http = &http_;
    ports_.ensure_lane = [this]() -> asio::awaitable<std::optional<uint16_t>> { co_return lane_port_; };
    shot_ = dir_.file("page.png");
    std::ofstream(shot_, std::ios::binary) << png_;
  }
  std::optional<std::string> review(const std::filesystem::path& shot) {
    return sivo::testing::run_awaitable(
        review_page_screenshot_vision(ports_, shot, "a landing page for a coffee roaster"));
  }

  sivo::testing::TempDir dir_;
  HttpClient http_;
  VisionLaneStandIn lane_;
  std::optional<uint16_t> lane_port_ = lane_.server.port();
  VisionReviewPorts ports_;
  std::filesystem::path shot_;
  const std::string png_ = "\x89PNG\r\n\x1a\n" + std::string(200, 'p');
};

TEST_F(VisionReviewLane, TheScreenshotGoesInlineAndTheProblemsComeBack) {
  EXPECT_EQ(review(shot_), "washed-out hero; sparse footer");
  ASSERT_EQ(lane_.bodies.size(), 1u);
  const json& body = lane_.bodies[0];
  EXPECT_EQ(body["model"], "vl");
  EXPECT_EQ(body["max_tokens"], 220);
  EXPECT_DOUBLE_EQ(body.value("temperature", -1.0), 0.2);
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  const json& parts = body["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_NE(parts[0]["text"].get<std::string>().find("\"a landing page for a coffee roaster\""),
            std::string::npos);
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64," + base64_encode(png_));
}

TEST_F(VisionReviewLane, NothingComesBackWhenThePageLooksGoodOrTheReviewCannotBeMade) {
  lane_.content = "GOOD";
  EXPECT_EQ(review(shot_), std::nullopt);
  lane_.content = "PROBLEMS: too dark";
  lane_.status = 500;
  EXPECT_EQ(review(shot_), std::nullopt);
  EXPECT_EQ(lane_.bodies.size(), 2u);
  // A tiny or missing screenshot is never sent.
  const auto tiny = dir_.file("tiny.png");
  std::ofstream(tiny, std::ios::binary) << std::string(99, 'p');
  EXPECT_EQ(review(tiny), std::nullopt);
  EXPECT_EQ(review(dir_.file("missing.png")), std::nullopt);
  EXPECT_EQ(lane_.bodies.size(), 2u);
  // No lane: no review.
  lane_.status = 200;
  lane_port_.reset();
  EXPECT_EQ(review(shot_), std::nullopt);
  EXPECT_EQ(lane_.bodies.size(), 2u);
}

TEST(VisualQualityJudge, TheAnswerBecomesAtMostThreeSortedWarnings) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"clean", "Clean.", {}},
      {"quoted clean", "\"CLEAN\"", {}},
      {"heading and bullets",
       "Problems:\n- low contrast on the footer\n* cramped header.\n\u2022 overlapping cards",
       {"visual_quality: cramped header", "visual_quality: low contrast on the footer",
        "visual_quality: overlapping cards"}},
      {"five numbered, first three sorted",
       "1. e-problem\n2) d-problem\n3. c-problem\n4. b-problem\n5. a-problem",
       {"visual_quality: c-problem", "visual_quality: d-problem", "visual_quality: e-problem"}},
      {"one sentence",
       "The hero text is hard to read on the photo.",
       {"visual_quality: The hero text is hard to read on the photo"}},
      {"bare number stays", "42", {"visual_quality: 42"}},
  };
  for (const auto& c : cases) EXPECT_EQ(visual_quality_warnings(c.answer), c.warnings) << c.name;
  EXPECT_EQ(parse_visual_problem_line("  issues:  "), std::nullopt);
  EXPECT_EQ(parse_visual_problem_line("- "), std::nullopt);

  MapEnv env;
  EXPECT_TRUE(visual_quality_judge_enabled(env));
  env.set("SIVO_VLM_JUDGE", " Off ");
  EXPECT_FALSE(visual_quality_judge_enabled(env));
  env.set("SIVO_VLM_JUDGE", "1");
  EXPECT_TRUE(visual_quality_judge_enabled(env));

  const json event = visual_quality_event({"visual_quality: a", "visual_quality: b"}, std::nullopt, "strict");
  EXPECT_EQ(event["tool"], "visual_quality_judge");
  EXPECT_EQ(event["phase"], "strict");
  EXPECT_EQ(event["warning_count"], 2);
  EXPECT_TRUE(event["screenshot_path"].is_null());
  EXPECT_EQ(event["result"]["output"],
            "PASS with warnings: visual review is heuristic and was recorded without triggering repair: "
            "visual_quality: a | visual_quality: b");
}

TEST_F(VisionReviewLane, TheJudgeAsksOnceWithinItsLimitsAndOtherwiseSaysNothing) {
  lane_.content = "- washed-out hero\n- tiny footer text";
  auto judge = [this](std::optional<std::filesystem::path> shot, VisualJudgeLimits limits = {}) {
    return sivo::testing::run_awaitable(judge_visual_quality(ports_, std::move(shot), limits));
  };
  EXPECT_EQ(judge(shot_), (std::vector<std::string>{"visual_quality: tiny footer text",
                                                    "visual_quality: washed-out hero"}));
  ASSERT_EQ(lane_.bodies.size(), 1u);
  EXPECT_EQ(lane_.bodies[0]["max_tokens"], 140);
  EXPECT_EQ(lane_.bodies[0]["temperature"], 0.1);
  EXPECT_EQ(lane_.bodies[0]["messages"][0]["content"][0]["text"], std::string(kVisualQualityPrompt));
  // No screenshot, a tiny one: nothing is asked.
  EXPECT_TRUE(judge(std::nullopt).empty());
  const auto tiny = dir_.file("tiny.png");
  std::ofstream(tiny, std::ios::binary) << std::string(50, 'p');
  EXPECT_TRUE(judge(tiny).empty());
  EXPECT_EQ(lane_.bodies.size(), 1u);
  // A lane slower to come up than its limit: nothing is asked either.
  ports_.ensure_lane = [this]() -> asio::awaitable<std::optional<uint16_t>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    co_await timer.async_wait(asio::use_awaitable);
    co_return lane_port_;
  };
  EXPECT_TRUE(judge(shot_, VisualJudgeLimits{.lane = std::chrono::milliseconds(20)}).empty());
  EXPECT_EQ(lane_.bodies.size(), 1u);
}

TEST_F(VisionReviewLane, AJudgeSwitchedOffAsksNothingWhateverItsCaller) {
  lane_.content = "- washed-out hero";
  MapEnv env;
  ports_.env = &env;
  env.set("SIVO_VLM_JUDGE", "off");
  EXPECT_TRUE(sivo::testing::run_awaitable(judge_visual_quality(ports_, shot_)).empty());
  EXPECT_TRUE(lane_.bodies.empty());
  env.set("SIVO_VLM_JUDGE", "1");
  EXPECT_EQ(sivo::testing::run_awaitable(judge_visual_quality(ports_, shot_)),
            std::vector<std::string>{"visual_quality: washed-out hero"});
  EXPECT_EQ(lane_.bodies.size(), 1u);
}

}  // namespace
}  // namespace sivo::operator_::builder
