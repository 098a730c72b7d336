// The convergence gates over checks that judge the page's text: a marker in the page breaks its
// render, its behaviour or its play, and a stand-in model answers each kind of prompt (region
// repair, whole-file rewrite, region step edit) the way the gate under test needs.
#include "operator/builder/convergence_gates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <fstream>
#include <sstream>

#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "core/whole_file.h"
#include "operator/builder/page_build_loop.h"
#include "operator/builder/vision_review.h"
#include "operator/builder/walkthrough_gates.h"
#include "operator/testing/scripted_web_repair_ports.h"
#include "operator/verify/region_edit.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string on_disk(const fs::path& p) { return read_whole_file(p).value_or(""); }

std::string game_page(std::string_view marker) {
  return "<!doctype html>\n<html><body><canvas id=\"c\"></canvas>\n<script>\nlet score = 0; // " +
         std::string(marker) + "\n</script>\n</body></html>\n";
}

// A page of `lines` lines holding the marker in its middle, over 12288 bytes when `lines` is large.
std::string large_game_page(std::string_view marker, size_t lines) {
  std::string out = "<!doctype html>\n<html><body><canvas id=\"c\"></canvas>\n<script>\n";
  for (size_t i = 0; i < lines; ++i) {
    out += "let value" + std::to_string(i) + " = " + std::to_string(i) + "; // padding padding padding";
    if (i == lines / 2) out += " " + std::string(marker);
    out += "\n";
  }
  return out + "</script>\n</body></html>\n";
}

std::string text_between(const std::string& s, std::string_view from, std::string_view to) {
  const size_t a = s.find(from);
  if (a == std::string::npos) return {};
  const size_t b = s.find(to, a + from.size());
  return s.substr(a + from.size(), b == std::string::npos ? std::string::npos : b - a - from.size());
}

class ConvergenceGates : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = dir_.file("index.html");
    ports_.script.render = [this](fs::path p, bool, bool) -> boost::asio::awaitable<CheckResult> {
      ++renders_;
      if (on_disk(p).find("BROKEN_RENDER") != std::string::npos)
        co_return CheckResult::fail("JS errors on load: pageerror: boom");
      std::ofstream(p.string() + ".shot.png") << "shot of " << on_disk(p).size();
      co_return CheckResult::pass();
    };
    ports_.script.behavior = [this](fs::path p, bool is_game) -> boost::asio::awaitable<CheckResult> {
      ++behaviors_;
      EXPECT_TRUE(is_game);
      if (on_disk(p).find("BEHAVIOR_BROKEN") != std::string::npos)
        co_return CheckResult::fail("contract: score did not change after actions.scorePoint()");
      co_return CheckResult::pass();
    };
    ports_.script.gameplay = [this](fs::path p) -> boost::asio::awaitable<CheckResult> {
      ++plays_;
      if (on_disk(p).find("UNPLAYABLE") != std::string::npos)
        co_return CheckResult::fail("input_liveness_unverified: severity=hard; arrow keys moved nothing");
      co_return CheckResult::pass();
    };
    ports_.script.richness = [this](fs::path p) -> boost::asio::awaitable<std::optional<Richness>> {
      ++renders_;
      std::ofstream(p.string() + ".shot.png") << "shot of " << on_disk(p).size();
      const std::string text = on_disk(p);
      // A page names its own spread: "SPREAD_<n>".
      const size_t at = text.find("SPREAD_");
      if (at == std::string::npos) co_return Richness{0.5, 3.9};
      co_return Richness{0.5, std::stod(text.substr(at + 7, 3))};
    };
    ports_.script.compare_screenshots = [this](fs::path a, fs::path b,
                                        std::string) -> boost::asio::awaitable<std::optional<char>> {
      compared_.emplace_back(a, b);
      co_return winner_;
    };
    ports_.script.call_model = [this](json body) -> boost::asio::awaitable<Result<json>> {
      const std::string system = body["messages"][0]["content"];
      const std::string user = body["messages"][1]["content"];
      std::string reply;
      if (system.starts_with("You repair one localized")) {
        ++region_repairs_;
        reply = "no edit here";
      } else if (system.starts_with("You edit exactly one selected region")) {
        ++step_edits_;
        step_edit_bodies_.push_back(body);
        if (step_edit_reply_.empty()) co_return fail("no step edit reply");
        reply = step_edit_reply_ == "echo" ? echo_region(user) : step_edit_reply_;
      } else if (system.starts_with("You build ")) {
        whole_file_bodies_.push_back(body);
        if (whole_file_replies_.empty()) co_return fail("no whole-file reply left");
        reply = whole_file_replies_.front();
        whole_file_replies_.pop_front();
      } else if (system.starts_with("You add missing introspection hooks")) {
        ++hook_asks_;
        co_return fail("no hooks reply");
      } else if (system.starts_with("You improve one HTML artifact after a real browser walkthrough")) {
        walk_repair_bodies_.push_back(body);
        co_return fail("no walk repair reply");
      } else if (system.starts_with("You are a senior engineer planning")) {
        plan_bodies_.push_back(body);
        co_return fail("no plan reply");
      } else {
        co_return fail("unexpected prompt");
      }
      co_return json{{"message", {{"role", "assistant"}, {"content", reply}}}};
    };
    ports_.script.emit = [this](json e) { events_.push_back(e); };
  }

  // The region the step edit selected, its markers taken out, as a region JSON answer.
  static std::string echo_region(const std::string& user) {
    const std::string lines = text_between(user, "Selected editable region: ", "\n");
    const size_t at = lines.rfind(" lines ");
    const size_t dash = lines.find('-', at);
    std::string region = text_between(user, "Current selected editable region:\n\n", "\n\nModify ONLY");
    for (std::string_view m : {" BEHAVIOR_BROKEN", " UNPLAYABLE"})
      for (size_t p = region.find(m); p != std::string::npos; p = region.find(m)) region.erase(p, m.size());
    return json{{"line_start", std::stoi(lines.substr(at + 7, dash - at - 7))},
                {"line_end", std::stoi(lines.substr(dash + 1))},
                {"replacement", region}}
        .dump();
  }

  ConvergenceInput input(bool realtime_3d = false, std::string task = "make a snake game") {
    return ConvergenceInput{.task = std::move(task),
                            .model = "m",
                            .target = target_,
                            .is_game = true,
                            .realtime_3d = realtime_3d,
                            .started = ports_.clock->steady_now(),
                            .touched_files = &touched_,
                            .repairs = &repairs_};
  }
  std::string start(std::string text) {
    std::ofstream(target_, std::ios::binary) << text;
    return text;
  }
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.value("type", "") == "op_thinking") out.push_back(e.value("label", ""));
    return out;
  }
  bool saw(std::string_view part) const {
    for (const auto& l : labels())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  sivo::testing::TempDir dir_;
  fs::path target_;
  sivo::operator_::testing::ScriptedWebRepairPorts ports_;
  int renders_ = 0, behaviors_ = 0, plays_ = 0, region_repairs_ = 0, step_edits_ = 0;
  std::optional<char> winner_;
  std::deque<std::string> whole_file_replies_;
  std::string step_edit_reply_;
  std::vector<json> whole_file_bodies_, step_edit_bodies_, events_, plan_bodies_, walk_repair_bodies_;
  int hook_asks_ = 0;
  std::vector<std::pair<fs::path, fs::path>> compared_;
  std::vector<std::string> touched_, repairs_;
};

TEST(ConvergenceSizes, SmallLargeAndRichnessFollowTheirThresholds) {
  struct Case {
    const char* name;
    size_t bytes, lines;
    bool small, region_for_visual;
  };
  const std::vector<Case> cases = {
      {"short and few lines", 100, 10, true, false},
      {"exactly 12288 bytes and 250 lines", 12288, 250, false, false},
      {"12289 bytes in 10 lines", 12289, 10, true, true},
      {"12000 bytes in 251 lines", 12000, 251, true, true},
      {"13000 bytes in 300 lines", 13000, 300, false, true},
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i + 1 < c.lines; ++i) text += "x\n";
    text += std::string(c.bytes - text.size(), 'y');
    ASSERT_EQ(text.size(), c.bytes) << c.name;
    EXPECT_EQ(is_small_artifact_text(text), c.small) << c.name;
    EXPECT_EQ(prefers_targeted_step_edit(text, true), c.region_for_visual) << c.name;
    EXPECT_FALSE(prefers_targeted_step_edit(text, false)) << c.name;
  }
  const std::vector<std::pair<double, double>> factors = {{0.04, 0.2}, {0.05, 0.5}, {0.11, 0.5}, {0.12, 1.0},
                                                          {0.85, 1.0}, {0.9, 0.6},  {0.95, 0.6}, {0.96, 0.3}};
  for (const auto& [lit, factor] : factors)
    EXPECT_DOUBLE_EQ(richness_score(Richness{lit, 10.0}), 10.0 * factor) << lit;
  EXPECT_EQ(richness_score(std::nullopt), 0.0);
  EXPECT_TRUE(requests_design_polish("a 3D city, then Polish it"));
  EXPECT_TRUE(requests_design_polish("MAKE IT LOOK BETTER please"));
  EXPECT_FALSE(requests_design_polish("a 3D city at night"));
  EXPECT_TRUE(expects_live_surface("<html><CANVAS></canvas></html>", false));
  EXPECT_FALSE(expects_live_surface("<html><button>X</button></html>", false));
  EXPECT_TRUE(expects_live_surface("<html></html>", true));
}

TEST(ConvergenceSizes, TheResultLineClaimsVerifiedStepsOnlyWhenAllVerified) {
  EXPECT_EQ(walkthrough_result_text("index.html", 5, 5, 4096),
            "Built index.html in 5 verified steps (4096 bytes).");
  EXPECT_EQ(walkthrough_result_text("index.html", 3, 5, 4096),
            "Built index.html in 5 steps (3 of 5 verified, 4096 bytes).");
}

TEST(ScreenshotComparison, TheWinnerIsReadBFirstAndATieIsNone) {
  const std::vector<std::pair<std::string, std::optional<char>>> cases = {
      {R"({"winner":"B"})", 'B'},
      {R"({"winner":"A"})", 'A'},
      {R"({"winner":"TIE"})", std::nullopt},
      {"A", std::nullopt},
      {"winner: a", 'A'},
      {"I pick 'b'", 'B'},
      {R"({"A" looks fine but "B" wins})", 'B'},
      {"", std::nullopt},
  };
  for (const auto& [answer, winner] : cases)
    EXPECT_EQ(screenshot_comparison_winner(answer), winner) << answer;
  const json body = screenshot_comparison_body(std::string(300, 'r'), "pngA", "pngB");
  EXPECT_EQ(body["max_tokens"], 60);
  EXPECT_EQ(body["temperature"], 0);
  const json& parts = body["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0]["text"], "Image A:");
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64,cG5nQQ==");
  EXPECT_EQ(parts[2]["text"], "Image B:");
  EXPECT_NE(parts[4]["text"].get<std::string>().find("\"" + std::string(240, 'r') + "\""), std::string::npos);
  EXPECT_EQ(parts[4]["text"].get<std::string>().find(std::string(241, 'r')), std::string::npos);
}

TEST_F(ConvergenceGates, AGameThatBehavesIsLeftAloneWithoutAWord) {
  std::string current = start(game_page("fine"));
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, input(), current));
  sivo::testing::run_awaitable(run_playability_rounds(ports_, input(), current));
  EXPECT_EQ(behaviors_, 1);
  EXPECT_EQ(plays_, 1);
  EXPECT_TRUE(labels().empty());
  EXPECT_TRUE(whole_file_bodies_.empty());
  EXPECT_EQ(on_disk(target_), current);
}

TEST_F(ConvergenceGates, ASmallPageGetsAWholeFileBehaviorRewriteKeptWhileItRenders) {
  // Round 1's rewrite renders but still fails: kept, and the base of round 2, whose rewrite passes.
  std::string current = start(game_page("BEHAVIOR_BROKEN"));
  whole_file_replies_ = {"```html\n" + game_page("BEHAVIOR_BROKEN still") + "```", game_page("fixed")};
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, input(), current));
  EXPECT_EQ(current, game_page("fixed"));
  EXPECT_EQ(on_disk(target_), current);
  EXPECT_GT(region_repairs_, 0);  // the targeted repair was tried first
  EXPECT_TRUE(saw("🧪 behavior check (round 1): contract: score did not change"));
  EXPECT_TRUE(saw("Targeted behavior repair did not converge - trying small-file whole-file repair"));
  EXPECT_TRUE(saw("↺ behavior still failing after round 1"));
  EXPECT_TRUE(saw("✓ behavior contract verified (round 2)"));
  ASSERT_EQ(whole_file_bodies_.size(), 2u);
  const json& body = whole_file_bodies_[0];
  EXPECT_EQ(body["options"]["temperature"], 0.35);
  EXPECT_EQ(body["options"]["num_predict"], 4096);
  const std::string user = body["messages"][1]["content"];
  EXPECT_NE(user.find("Current index.html (keep ALL of it working):\n\n" + game_page("BEHAVIOR_BROKEN")),
            std::string::npos);
  EXPECT_NE(user.find("found these concrete failures:\ncontract: score did not change"), std::string::npos);
  // The second rewrite starts from the first.
  EXPECT_NE(whole_file_bodies_[1]["messages"][1]["content"].get<std::string>().find("BEHAVIOR_BROKEN still"),
            std::string::npos);
}

// A build's whole-file repair is asked with the build's own blocks after the extra mile block: its
// 3D import, game requirements, verified 2D and behaviour contract rules, in that order.
TEST_F(ConvergenceGates, AWholeFileRepairIsAskedWithTheBuildsOwnBlocks) {
  std::string current = start(game_page("BEHAVIOR_BROKEN"));
  whole_file_replies_ = {game_page("fixed")};
  ConvergenceInput asked = input();
  asked.rule_blocks = std::string(" <3D IMPORT> <GAME RULES> <VERIFIED 2D> <CONTRACT>");
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, asked, current));
  ASSERT_EQ(whole_file_bodies_.size(), 1u);
  const std::string system = whole_file_bodies_[0]["messages"][0]["content"];
  EXPECT_TRUE(system.ends_with(std::string(extra_mile_block()) + " <3D IMPORT> <GAME RULES> <VERIFIED 2D> <CONTRACT>"))
      << system;
  EXPECT_EQ(current, game_page("fixed"));
}

TEST_F(ConvergenceGates, ABehaviorRewriteThatBreaksTheRenderIsRevertedAndEndsTheGate) {
  std::string current = start(game_page("BEHAVIOR_BROKEN"));
  const std::string before = current;
  whole_file_replies_ = {game_page("BROKEN_RENDER"), game_page("fixed")};
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, input(), current));
  EXPECT_EQ(current, before);
  EXPECT_EQ(on_disk(target_), before);
  EXPECT_TRUE(saw("⤺ behavior fix (round 1) broke the render - reverted"));
  EXPECT_EQ(whole_file_bodies_.size(), 1u);  // no round 2
}

TEST_F(ConvergenceGates, ACutOffRewriteIsNeverWrittenAndTheNextRoundChecksAgain) {
  std::string current = start(game_page("BEHAVIOR_BROKEN"));
  const std::string before = current;
  whole_file_replies_ = {"<!doctype html><html><body><script>let a = 1;", "<tool_call>{}</tool_call>"};
  const int renders_before = renders_;
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, input(), current));
  EXPECT_EQ(on_disk(target_), before);
  EXPECT_EQ(current, before);
  EXPECT_EQ(behaviors_, 2);  // each round verified
  EXPECT_TRUE(saw("🧪 behavior check (round 2)"));
  EXPECT_EQ(renders_ - renders_before, 0);  // no candidate was rendered: none was written
}

TEST_F(ConvergenceGates, ALargePageGetsARegionRewriteNeverAWholeFileOne) {
  std::string current = start(large_game_page("BEHAVIOR_BROKEN", 300));
  ASSERT_FALSE(is_small_artifact_text(current));
  step_edit_reply_ = "echo";
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, input(), current));
  EXPECT_TRUE(whole_file_bodies_.empty());
  EXPECT_EQ(step_edits_, 1);
  EXPECT_EQ(current.find("BEHAVIOR_BROKEN"), std::string::npos);
  EXPECT_EQ(on_disk(target_), current);
  EXPECT_TRUE(saw("escalating to a stronger large-region rewrite"));
  EXPECT_TRUE(saw("✓ targeted step edit verified (step 1/2)"));
  const json& body = step_edit_bodies_[0];
  EXPECT_EQ(body["options"]["temperature"], 0.25);
  const std::string user = body["messages"][1]["content"];
  EXPECT_NE(user.find("Build step 1/2:\nRepair the failing live behavior and behavior contract"),
            std::string::npos);
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("GAME REQUIREMENTS"), std::string::npos);
  // Round 2 verified the region rewrite: it passed, so the gate ended.
  EXPECT_EQ(behaviors_, 2);

  // A region rewrite that does not land ends the gate, still with no whole-file rewrite.
  events_.clear();
  current = start(large_game_page("BEHAVIOR_BROKEN", 300));
  step_edit_reply_.clear();
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, input(), current));
  EXPECT_TRUE(saw("Large-region behavior rewrite did not land"));
  EXPECT_TRUE(whole_file_bodies_.empty());
  EXPECT_EQ(on_disk(target_), current);
}

TEST_F(ConvergenceGates, AStepEditIsRefusedBeforeWritingOrRevertedWhenItBreaksTheRender) {
  const std::string before = start(large_game_page("UNPLAYABLE", 300));
  StepEditRequest request{.model = "m",
                          .task = "make a game",
                          .path = target_,
                          .content = before,
                          .step_index = 1,
                          .step_count = 2,
                          .step_text = "fix input"};
  // Line numbers that are not the selected region's.
  step_edit_reply_ = R"({"line_start": 1, "line_end": 2, "replacement": "let a = 1;"})";
  EXPECT_EQ(sivo::testing::run_awaitable(try_targeted_step_edit(ports_, request)), std::nullopt);
  EXPECT_TRUE(saw("Rejected targeted step edit output before apply: "));
  EXPECT_EQ(on_disk(target_), before);
  // A region answer that breaks the render leaves the file byte-identical.
  step_edit_reply_ = "echo";
  request.content = before;
  auto breaking = ports_.script.render;
  ports_.script.render = [breaking](fs::path p, bool c, bool g) -> boost::asio::awaitable<CheckResult> {
    if (on_disk(p).find("UNPLAYABLE") == std::string::npos)
      co_return CheckResult::fail("JS errors on load: the edit broke it");
    co_return co_await breaking(p, c, g);
  };
  EXPECT_EQ(sivo::testing::run_awaitable(try_targeted_step_edit(ports_, request)), std::nullopt);
  EXPECT_EQ(on_disk(target_), before);
  EXPECT_TRUE(saw("↺ targeted step edit did not render cleanly: JS errors on load: the edit broke it"));
  // Its token budget follows the region's size: a third of its bytes, 1200 to 8000.
  const int64_t predicted = step_edit_bodies_.back()["options"]["num_predict"];
  EXPECT_GE(predicted, 1200);
  EXPECT_LE(predicted, 8000);
}

// The step's region is the one the repair driver picks on its second attempt for the step's
// words; the model is told the file as the build describes it and the build's rule blocks in
// order, its budget is a third of the region's bytes, and a region that hands its actions out
// under the old name is written with the one actions object every verifier reads.
TEST_F(ConvergenceGates, AStepEditIsToldItsFileAndRulesAndWritesTheOneActionsObject) {
  const std::string before = start(large_game_page("UNPLAYABLE", 300));
  StepEditRequest request{.model = "m",
                          .task = "make a game",
                          .path = target_,
                          .content = before,
                          .file_description = "a single-file canvas game (index.html)",
                          .step_index = 3,
                          .step_count = 4,
                          .step_text = "wire value150 to the score",
                          .guidance = {"<3D>", "<GAME>", "<CONTRACT>"}};
  const verify::FailureRegion region = verify::select_targeted_repair_region(
      before, target_.string(), "Build step 3/4 with a targeted edit, not a whole-file rewrite: wire value150 to the score",
      2);
  step_edit_reply_ = json{{"line_start", region.start_line},
                          {"line_end", region.end_line},
                          {"replacement", region.text + "window.__actions = { reset() { value1 = 1; } };\n"}}
                         .dump();
  const auto edited = sivo::testing::run_awaitable(try_targeted_step_edit(ports_, request));
  ASSERT_TRUE(edited) << json(events_).dump();
  EXPECT_EQ(on_disk(target_), *edited);
  EXPECT_EQ(edited->find("window.__actions"), std::string::npos);
  EXPECT_NE(edited->find("window.__sivoActions = { reset() { value1 = 1; } };"), std::string::npos);
  EXPECT_TRUE(saw(fmt::format("Large file: trying targeted step edit first ({} lines {}-{})...", region.label,
                              region.start_line, region.end_line)));
  EXPECT_TRUE(saw("✓ targeted step edit verified (step 3/4)"));

  ASSERT_EQ(step_edit_bodies_.size(), 1u);
  const json& body = step_edit_bodies_[0];
  EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with("<3D><GAME><CONTRACT>"));
  const std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(user.starts_with("Task:\nmake a game\n\nFile: a single-file canvas game (index.html)\nTarget path: " +
                               target_.string() + "\nBuild step 3/4:\nwire value150 to the score\n\n"))
      << user.substr(0, 300);
  EXPECT_NE(user.find(fmt::format("Selected editable region: {} lines {}-{}", region.label, region.start_line,
                                  region.end_line)),
            std::string::npos);
  EXPECT_EQ(body["options"]["num_predict"],
            std::clamp<int64_t>(static_cast<int64_t>(region.text.size() / 3), 1200, 8000));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["tool_choice"], "none");
}

TEST_F(ConvergenceGates, APlayabilityRewriteIsKeptByTheJudgeOrByItsRichness) {
  struct Case {
    const char* name;
    std::optional<char> winner;
    const char* spread;  // the candidate's richness, against 3.9 before
    bool kept;
  };
  const std::vector<Case> cases = {
      {"undecided, a little poorer", std::nullopt, "3.0", true},
      {"undecided, much poorer", std::nullopt, "2.8", false},
      {"judged better though poorer", 'B', "1.0", true},
      {"judged worse though richer", 'A', "9.0", false},
  };
  for (const auto& c : cases) {
    events_.clear();
    compared_.clear();
    std::string current = start(game_page("UNPLAYABLE"));
    const std::string before = current;
    winner_ = c.winner;
    const std::string candidate = game_page(std::string("SPREAD_") + c.spread + " played");
    whole_file_replies_ = {candidate};
    sivo::testing::run_awaitable(run_playability_rounds(ports_, input(), current));
    EXPECT_EQ(current, c.kept ? candidate : before) << c.name;
    EXPECT_EQ(on_disk(target_), current) << c.name;
    EXPECT_EQ(saw("✓ applied playability fix (round 1)"), c.kept) << c.name;
    EXPECT_EQ(saw("⤺ playability fix (round 1) hurt the visuals - reverted"), !c.kept) << c.name;
    ASSERT_EQ(compared_.size(), 1u) << c.name;
    EXPECT_EQ(compared_[0].first, target_.string() + ".gbefore.png") << c.name;
    EXPECT_EQ(compared_[0].second, target_.string() + ".shot.png") << c.name;
    // The "before" screenshot is the page before the rewrite.
    EXPECT_EQ(on_disk(compared_[0].first), "shot of " + std::to_string(before.size())) << c.name;
  }
  EXPECT_EQ(whole_file_bodies_.back()["options"]["temperature"], 0.4);
  EXPECT_NE(whole_file_bodies_.back()["messages"][1]["content"].get<std::string>().find(
                "A playtester tried the game and found these problems:\ninput_liveness_unverified"),
            std::string::npos);
}

TEST_F(ConvergenceGates, TheVisualReviewRecordsWarningsUnlessPolishIsAsked) {
  std::string current = start(game_page("scene"));
  std::optional<std::string> problems = "too dark; camera aims at the sky";
  int reviews = 0;
  ports_.script.review_screenshot = [&](fs::path shot,
                                 std::string) -> boost::asio::awaitable<std::optional<std::string>> {
    ++reviews;
    EXPECT_EQ(shot, target_.string() + ".shot.png");
    co_return problems;
  };
  // Looks good: one review, the richness named.
  problems.reset();
  EXPECT_EQ(
      sivo::testing::run_awaitable(run_visual_review(ports_, input(true, "a 3D city"), current, current)),
      std::nullopt);
  EXPECT_EQ(reviews, 1);
  EXPECT_TRUE(saw("👁 visual review: looks good (richness 3.9)"));

  // Problems for a request that does not ask for polish: a warning, the page untouched.
  problems = "too dark; camera aims at the sky";
  events_.clear();
  EXPECT_EQ(
      sivo::testing::run_awaitable(run_visual_review(ports_, input(true, "a 3D city"), current, current)),
      std::nullopt);
  EXPECT_EQ(reviews, 2);
  EXPECT_TRUE(whole_file_bodies_.empty());
  EXPECT_EQ(on_disk(target_), current);
  bool warned = false;
  for (const auto& e : events_)
    if (e.value("tool", "") == "visual_review") {
      warned = true;
      EXPECT_EQ(e["status"], "PASS_WITH_WARNINGS");
      EXPECT_EQ(e["warnings"], json::array({"too dark; camera aims at the sky"}));
      EXPECT_EQ(
          e["result"]["output"],
          "PASS with warnings: visual review is heuristic and was recorded without triggering repair: too "
          "dark; camera aims at the sky");
    }
  EXPECT_TRUE(warned);

  // With polish asked, an accepted fix is reviewed again in round 2.
  events_.clear();
  winner_ = 'B';
  whole_file_replies_ = {game_page("scene brighter")};
  sivo::testing::run_awaitable(
      run_visual_review(ports_, input(true, "a 3D city, Polish it"), current, current));
  EXPECT_EQ(current, game_page("scene brighter"));
  EXPECT_EQ(on_disk(target_), current);
  EXPECT_TRUE(saw("✓ visual fix (round 1) accepted - looks better"));
  EXPECT_TRUE(saw("👁 visual review (round 2)"));
  EXPECT_EQ(compared_.at(0).first, target_.string() + ".before.png");
  EXPECT_NE(whole_file_bodies_.at(0)["messages"][1]["content"].get<std::string>().find(
                "A visual reviewer LOOKED at your rendered page and reported these problems:\ntoo dark"),
            std::string::npos);

  // A large page is edited by region only: when that fails, no whole-file rewrite.
  events_.clear();
  whole_file_bodies_.clear();
  current = start(large_game_page("scene", 300));
  step_edit_reply_.clear();
  sivo::testing::run_awaitable(
      run_visual_review(ports_, input(true, "polish this 3D city"), current, current));
  EXPECT_EQ(step_edits_, 1);
  EXPECT_TRUE(whole_file_bodies_.empty());
  EXPECT_TRUE(saw("Targeted visual repair did not land; refusing large whole-file visual rewrite"));
}

TEST_F(ConvergenceGates, TheBudgetStopsTheBuildBeforeTheReviewWithTheLastUsableTextOnDisk) {
  std::string current = start("");
  ConvergenceInput spent = input(true, "a 3D city");
  spent.budget = std::chrono::seconds(0);
  spent.started = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  const auto stopped =
      sivo::testing::run_awaitable(run_visual_review(ports_, spent, current, game_page("usable")));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(
      stopped->starts_with("incremental build reached its internal budget after 5 seconds before visual "
                           "review; preserved the latest non-empty artifact for review"))
      << *stopped;
  EXPECT_EQ(on_disk(target_), game_page("usable"));
  EXPECT_EQ(touched_, std::vector<std::string>{target_.string()});
}

TEST(WalkthroughRepairLimit, TheTransitionNoteSaysWhetherToRetry) {
  const RecoveryNote retry = format_transition_note("agentic   walkthrough\nrepair", 1, 2);
  EXPECT_EQ(retry.note, "Timeout -> RetrySame: agentic walkthrough repair");
  EXPECT_EQ(retry.action, RecoveryAction::RetrySame);
  const RecoveryNote last = format_transition_note("x", 2, 2);
  EXPECT_EQ(last.note, "Timeout -> HonestPartial: x");
  EXPECT_EQ(last.action, RecoveryAction::HonestPartial);
  const std::string note = format_transition_note(std::string(200, 'd'), 2, 2).note;
  EXPECT_EQ(note, "Timeout -> HonestPartial: " + std::string(180, 'd') + "...");
  MapEnv env;
  EXPECT_EQ(walkthrough_repair_limit(env), std::chrono::seconds(600));
  env.set("SIVO_WALKTHROUGH_REPAIR_TIMEOUT_SECS", "5");
  EXPECT_EQ(walkthrough_repair_limit(env), std::chrono::seconds(5));
}

TEST_F(ConvergenceGates, AWalkRepairCallThatHangsIsDroppedAndTheNextRoundWalksAgain) {
  std::string current = start(game_page("dead nav"));
  const std::string before = current;
  int walks = 0;
  ports_.script.walk = [&](fs::path) -> boost::asio::awaitable<WalkResult> {
    ++walks;
    WalkResult r;
    r.check = CheckResult::fail("- control: `a Pricing`\n  verdict: incomplete-target\n");
    r.findings = r.issues = 1;
    co_return r;
  };
  // The repair call answers only long after its limit.
  ports_.script.call_model = [](json) -> boost::asio::awaitable<Result<json>> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(300));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return json{{"message", {{"content", "<!doctype html><html><body>late</body></html>"}}}};
  };
  WalkthroughGateInput walking{.task = "a landing page",
                               .model = "m",
                               .target = target_,
                               .realtime_3d = true,
                               .started = ports_.clock->steady_now(),
                               .repair_limit = std::chrono::milliseconds(20)};
  const WalkthroughGateOutcome out =
      sivo::testing::run_awaitable(run_walkthrough_repair_rounds(ports_, walking, current));
  EXPECT_EQ(walks, 2);
  EXPECT_TRUE(
      saw("Agentic walkthrough repair timed out; Timeout -> RetrySame: agentic walkthrough repair model "
          "call did not return (hung connection)"));
  EXPECT_TRUE(
      saw("Agentic walkthrough repair timed out; Timeout -> HonestPartial: agentic walkthrough repair "
          "model call did not return (hung connection)"));
  EXPECT_FALSE(out.controls_work);
  EXPECT_EQ(current, before);
  EXPECT_EQ(on_disk(target_), before);

  // Past the build's budget the walk stops the build with the last usable page on disk.
  events_.clear();
  start("");
  walking.budget = std::chrono::seconds(0);
  walking.started = std::chrono::steady_clock::now() - std::chrono::seconds(3);
  walking.latest_usable = before;
  const WalkthroughGateOutcome stopped =
      sivo::testing::run_awaitable(run_walkthrough_repair_rounds(ports_, walking, current));
  ASSERT_TRUE(stopped.stopped.has_value());
  EXPECT_TRUE(
      stopped.stopped->starts_with("incremental build reached its internal budget after 3 seconds during "
                                   "walkthrough; preserved the latest non-empty artifact for review"));
  EXPECT_EQ(on_disk(target_), before);
  EXPECT_EQ(walks, 2);
}

// A walk repair passes the same pre-render pass as every other write of the page before its render:
// a script include the repair doubled is dropped from what is rendered and kept.
TEST_F(ConvergenceGates, AWalkRepairPassesThePreRenderPassBeforeItIsRendered) {
  std::string current = start(game_page("dead nav"));
  int walks = 0;
  ports_.script.walk = [&](fs::path) -> boost::asio::awaitable<WalkResult> {
    WalkResult r;
    if (++walks == 1) {
      r.check = CheckResult::fail("- control: `a Pricing`\n  verdict: incomplete-target\n");
      r.findings = r.issues = 1;
    } else {
      r.check = CheckResult::pass();
      r.findings = 1;
    }
    co_return r;
  };
  const std::string include = "<script src=\"app.js\"></script>";
  const std::string repaired =
      "<!doctype html>\n<html><body><section id=\"pricing\">Plans</section>\n" + include + "\n" + include +
      "\n</body></html>\n";
  ports_.script.call_model = [&](json) -> boost::asio::awaitable<Result<json>> {
    co_return json{{"message", {{"content", repaired}}}};
  };
  std::vector<std::string> rendered;
  ports_.script.render = [&](fs::path p, bool, bool) -> boost::asio::awaitable<CheckResult> {
    rendered.push_back(on_disk(p));
    co_return CheckResult::pass();
  };
  ports_.script.behavior = [](fs::path, bool) -> boost::asio::awaitable<CheckResult> {
    co_return CheckResult::pass();
  };
  WalkthroughGateInput walking{
      .task = "a landing page", .model = "m", .target = target_, .started = ports_.clock->steady_now()};
  const WalkthroughGateOutcome out =
      sivo::testing::run_awaitable(run_walkthrough_repair_rounds(ports_, walking, current));
  EXPECT_TRUE(out.controls_work);
  ASSERT_EQ(rendered.size(), 1u);
  for (const std::string& page : {rendered[0], on_disk(target_), current}) {
    EXPECT_NE(page.find("id=\"pricing\""), std::string::npos) << page;
    EXPECT_EQ(page.find(include), page.rfind(include)) << "one include is left: " << page;
  }
}

// A game that passed the exit gate is played once more by the final game gate, even when its page
// is the one the gate played (the node's gameplay check answers that from its kept verdict).
TEST_F(ConvergenceGates, TheFinalGameGatePlaysTheShippedPage) {
  PageBuildRequest request{.task = "a snake game", .model = "m", .target = target_, .is_game = true};
  whole_file_replies_ = {game_page("first"), game_page("second"), game_page("third"), game_page("fourth")};
  std::vector<size_t> played_at;  // how many events had been sent at each play
  ports_.script.gameplay = [this, &played_at](fs::path) -> boost::asio::awaitable<CheckResult> {
    played_at.push_back(events_.size());
    co_return CheckResult::pass();
  };
  const PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  ASSERT_FALSE(built.gate_failure) << built.summary;
  size_t final_label = events_.size();
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i].value("label", "").starts_with("Final deterministic game gate: driving real canvas"))
      final_label = i;
  ASSERT_LT(final_label, events_.size()) << "no final game gate";
  EXPECT_TRUE(std::ranges::any_of(played_at, [&](size_t at) { return at > final_label; }))
      << "the final game gate did not play the page";
}

// Every call that writes a step carries the build's rule blocks: a 2D game gets its requirements,
// its behaviour contract with the stateful invitation and the script rules; the first step is
// asked alone, a failed attempt's render failure is quoted back, and later steps see the page.
TEST_F(ConvergenceGates, EachStepOfAGameIsAskedWithTheBuildsRuleBlocks) {
  PageBuildRequest request{.task = "a snake game", .model = "m", .target = target_, .is_game = true};
  const std::string first = game_page("first"), second = game_page("second");
  whole_file_replies_ = {game_page("BROKEN_RENDER"), first, second, game_page("third"), game_page("fourth")};
  const PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.steps_verified, 4u) << built.summary;
  ASSERT_EQ(plan_bodies_.size(), 1u);
  const std::string plan = plan_bodies_[0]["messages"][0]["content"];
  EXPECT_NE(plan.find("This is a PLAYABLE browser game - plan it as a complete game"), std::string::npos);
  EXPECT_EQ(plan.find("This is a plain web artifact. Do not add Three.js"), std::string::npos);
  ASSERT_GE(whole_file_bodies_.size(), 4u);
  const std::string system = whole_file_bodies_[0]["messages"][0]["content"];
  EXPECT_TRUE(
      system.starts_with("You build a single self-contained HTML page (markup + CSS + vanilla JS in "
                         "the same file; external libraries only via a CDN <script>/importmap) "
                         "incrementally. Return ONLY the exact, complete, current contents of "
                         "index.html - no markdown fences"))
      << system;
  for (std::string_view block :
       {"GO THE EXTRA MILE", "GAME REQUIREMENTS - it must be genuinely PLAYABLE",
        "BEHAVIOR CONTRACT - this artifact must expose", "selectSquare/makeMove/playCard",
        "STATEFUL CONTRACT INVITATION", "Tiny CRUD/list template:", "JS RUNTIME RULES"})
    EXPECT_NE(system.find(block), std::string::npos) << block;
  EXPECT_EQ(system.find("PLAIN WEB INTERACTION"), std::string::npos);
  EXPECT_EQ(whole_file_bodies_[0]["options"]["num_predict"], 32000);
  const auto user = [&](size_t i) {
    return whole_file_bodies_[i]["messages"][1]["content"].get<std::string>();
  };
  EXPECT_TRUE(
      user(0).starts_with("Task: a snake game\n\nThis is step 1 of 4. Implement ONLY this step now:\n"))
      << user(0);
  EXPECT_TRUE(
      user(1).ends_with("\n\nThe previous attempt was broken:\nthe page did not render correctly in a "
                        "browser: JS errors on load: pageerror: boom. Return a corrected COMPLETE page "
                        "that runs with no JavaScript errors.\nReturn a corrected COMPLETE file."))
      << user(1);
  EXPECT_NE(user(2).find("Here is the current index.html - keep ALL of it working:\n\n" + first +
                         "\n\nNow do step 2 of 4: ADD the following without removing anything that works:\n"),
            std::string::npos)
      << user(2);
  // Each reply written is shown as a change of the page: the first as a new file.
  std::vector<std::string> changes;
  for (const json& e : events_)
    if (e.value("type", "") == "tool_result" && e.value("path", "") == target_.string())
      changes.push_back(e.value("tool", ""));
  ASSERT_GE(changes.size(), 5u);
  EXPECT_EQ(changes[0], "write_file");
  EXPECT_EQ(changes[1], "write_file") << "the retried first step still has no page before it";
  EXPECT_EQ(changes[2], "edit_file");
}

// On the verified 2D path a step page that still defines its own plumbing helper is never
// rendered: each attempt is told why, and a first step that never composes ends the build with
// that reason and its last page on disk.
TEST_F(ConvergenceGates, AVerified2DStepThatKeepsItsOwnHelperFailsItsPreflight) {
  PageBuildRequest request{
      .task = "a snake game", .model = "m", .target = target_, .is_game = true, .verified_2d = true};
  const std::string own =
      "<!doctype html>\n<html><body><canvas id=\"gameCanvas\"></canvas>\n<script>\n"
      "function startLoop(o) { return o; } // the page's own loop helper\n"
      "let score = 0;\n</script>\n</body></html>\n";
  whole_file_replies_ = {own, own, own};
  const int renders_before = renders_;
  const PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.status, "failed");
  EXPECT_TRUE(
      built.summary.starts_with("2D canvas game must use the injected verified plumbing helpers instead "
                                "of redefining them; remove authored re-definitions of startLoop"))
      << built.summary;
  EXPECT_EQ(whole_file_bodies_.size(), 3u);
  EXPECT_EQ(renders_, renders_before) << "a page that fails the preflight is never rendered";
  size_t told = 0;
  for (const json& e : events_)
    if (e.value("label", "").starts_with("⚠ step 1 verified 2D preflight failed (2D canvas game must use"))
      ++told;
  EXPECT_EQ(told, 3u);
  const std::string asked = whole_file_bodies_[1]["messages"][1]["content"];
  EXPECT_NE(
      asked.find("The previous attempt was broken:\n2D canvas game must use the injected verified plumbing"),
      std::string::npos)
      << asked;
  EXPECT_NE(on_disk(target_).find("function startLoop(o)"), std::string::npos);
}

// A page that already exists is rebuilt only when its undo snapshot was saved; a new page is
// built even when the snapshot could not be taken.
TEST_F(ConvergenceGates, AnExistingPageWithoutAnUndoSnapshotIsNeverOverwritten) {
  PageBuildRequest request{.task = "a snake game", .model = "m", .target = target_, .is_game = true};
  std::vector<std::vector<std::string>> asked;
  ports_.script.take_undo_snapshot =
      [&](std::vector<std::string> paths) -> boost::asio::awaitable<std::optional<std::string>> {
    asked.push_back(paths);
    co_return std::string("Undo snapshot warning: the node did not answer");
  };
  whole_file_replies_ = {game_page("one"), game_page("two"), game_page("three"), game_page("four")};
  std::ofstream(target_) << "<html>the user's own page</html>\n";
  PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.status, "failed");
  EXPECT_EQ(
      built.summary,
      "Undo snapshot warning: the node did not answer. Refusing to write file without a recoverable undo "
      "snapshot.");
  EXPECT_EQ(on_disk(target_), "<html>the user's own page</html>\n");
  EXPECT_TRUE(whole_file_bodies_.empty());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::vector<std::string>{target_.string()});

  fs::remove(target_);
  built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.steps_verified, 4u) << built.summary;
  EXPECT_EQ(asked.size(), 2u);
}

// The plan the panel follows is written before the first step: when it cannot be, nothing is built
// and the build fails with the store's reason.
TEST_F(ConvergenceGates, APlanThatCannotBeSavedStopsTheBuildBeforeItsFirstStep) {
  PageBuildRequest request{.task = "a snake game", .model = "m", .target = target_, .is_game = true};
  whole_file_replies_ = {game_page("one"), game_page("two"), game_page("three"), game_page("four")};
  std::ofstream(target_.parent_path() / ".sivo") << "a file where the plan folder goes";
  const PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.status, "failed");
  EXPECT_TRUE(built.summary.starts_with("could not create run plan dir " +
                                        (target_.parent_path() / ".sivo").string() + ": "))
      << built.summary;
  EXPECT_TRUE(whole_file_bodies_.empty()) << "no step was asked for";
  EXPECT_FALSE(fs::exists(target_));
}

// A step-by-step build past its budget stops before its next step.
TEST_F(ConvergenceGates, AStepBuildPastItsBudgetStopsBeforeTheNextStep) {
  PageBuildRequest request{.task = "a snake game",
                           .model = "m",
                           .target = target_,
                           .is_game = true,
                           .budget = std::chrono::seconds(0)};
  whole_file_replies_ = {game_page("one")};
  const PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.status, "failed");
  EXPECT_EQ(built.summary,
            "incremental build reached its internal budget after 0 seconds; preserved the latest non-empty "
            "artifact for review");
  EXPECT_TRUE(whole_file_bodies_.empty());
}

// An app's steps and its walk repair carry the app's behaviour contract and the stateful
// invitation, never the plain page's text.
TEST_F(ConvergenceGates, AnAppsStepsAndWalkRepairAskForTheAppsContract) {
  PageBuildRequest request{
      .task = "an expense tracker", .model = "m", .target = target_, .interactive_app = true};
  whole_file_replies_ = {game_page("one"), game_page("two"), game_page("three"), game_page("four")};
  ports_.script.walk = [](fs::path) -> boost::asio::awaitable<WalkResult> {
    WalkResult r;
    r.check = CheckResult::fail("- control: `button Add`\n  verdict: dead\n");
    r.findings = r.issues = 1;
    co_return r;
  };
  (void)sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  ASSERT_FALSE(whole_file_bodies_.empty());
  ASSERT_EQ(walk_repair_bodies_.size(), 1u);
  for (const json& body : {whole_file_bodies_[0], walk_repair_bodies_[0]}) {
    const std::string system = body["messages"][0]["content"];
    EXPECT_NE(system.find("addItem/updateItem/deleteItem"), std::string::npos) << system;
    EXPECT_NE(system.find("STATEFUL CONTRACT INVITATION"), std::string::npos) << system;
    EXPECT_EQ(system.find("PLAIN WEB INTERACTION"), std::string::npos) << system;
    EXPECT_EQ(system.find("GAME REQUIREMENTS"), std::string::npos) << system;
  }
}

TEST_F(ConvergenceGates, LaterStepsOfALargeLiveGameAreEditedInPlaceThenGetOneWholeFileAttempt) {
  PageBuildRequest request{
      .task = "a 3D arena game", .model = "m", .target = target_, .is_game = true, .expect_canvas = true};
  // The planner is not answered, so the build takes its four default steps.
  const std::string large = large_game_page("arena", 300);
  whole_file_replies_ = {large};
  step_edit_reply_ = "echo";
  PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.steps_total, 4u);
  EXPECT_EQ(built.steps_verified, 4u) << built.summary;
  // The first step is written whole, and written a second time for the best-of-two a real-time 3D
  // build's first step gets (that reply is not scripted here, so the first is kept).
  ASSERT_EQ(whole_file_bodies_.size(), 2u) << "only the first step is written whole";
  EXPECT_NE(whole_file_bodies_[1]["messages"][0]["content"].get<std::string>().find(
                "Return ONLY the exact, complete contents of"),
            std::string::npos);
  EXPECT_EQ(step_edits_, 3);
  for (int n = 2; n <= 4; ++n)
    EXPECT_TRUE(saw(fmt::format("✓ step {}/4 done via targeted edit ({} bytes)", n, large.size()))) << n;
  // Every step, edited in place or written whole, is asked for the hooks the page still lacks.
  EXPECT_EQ(hook_asks_, 4);

  // An edit that does not land is followed by exactly one whole-file attempt.
  events_.clear();
  whole_file_bodies_.clear();
  step_edit_reply_.clear();
  whole_file_replies_ = {large, large, large, large, large};
  built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(whole_file_bodies_.size(), 5u) << "step 1, its second foundation, and one attempt for each later step";
  EXPECT_TRUE(saw("Targeted step edit did not land; falling back to bounded whole-file step attempt."));
  EXPECT_EQ(built.steps_verified, 4u) << built.summary;
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// A step page that fails its render on a fault the deterministic repair mends settles on the
// repaired page: the panel is shown the change and told the repair fixed the step, and no other
// attempt is asked for.
TEST_F(ConvergenceGates, AStepTheDeterministicRepairFixesSettlesOnTheRepairedPage) {
  ports_.script.render = [this](fs::path p, bool, bool) -> boost::asio::awaitable<CheckResult> {
    ++renders_;
    const std::string text = on_disk(p);
    const size_t first = text.find("const renderer");
    if (first != std::string::npos && text.find("const renderer", first + 1) != std::string::npos)
      co_return CheckResult::fail("pageerror: SyntaxError: Identifier 'renderer' has already been declared");
    co_return CheckResult::pass();
  };
  const std::string doubled =
      "<!doctype html>\n<html><body><canvas id=\"c\"></canvas>\n<script>\nconst renderer = 1;\nlet a = "
      "renderer;\n</script>\n<script>\nconst renderer = 2;\nlet b = 1;\n</script>\n</body></html>\n";
  PageBuildRequest request{.task = "a snake game", .model = "m", .target = target_, .is_game = true};
  whole_file_replies_ = {doubled, game_page("two"), game_page("three"), game_page("four")};
  const PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.steps_verified, 4u) << built.summary;
  EXPECT_EQ(whole_file_bodies_.size(), 4u) << "the repaired step needs no second attempt";
  EXPECT_TRUE(saw("Trying deterministic web repair for step 1: "));
  EXPECT_TRUE(saw("✓ deterministic web repair fixed step 1 ("));
  EXPECT_FALSE(saw("✓ step 1/4 done"));
  // The change the panel is shown for the repair: the step's page became the repaired one, which
  // declares the name once.
  bool shown = false;
  for (const json& e : events_)
    if (e.value("type", "") == "tool_result" && e.contains("result") && e["result"].is_object()) {
      const std::string diff = e.value("diff", "");
      shown |= diff.find("+ const renderer = 1;") != std::string::npos &&
               diff.find("const renderer = 2;") == std::string::npos;
    }
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// A large page's region rewrite is guided by the build's own blocks, in order: its 3D import, game
// requirements and behaviour contract rules.
TEST_F(ConvergenceGates, ARegionRewriteIsGuidedByTheBuildsOwnBlocks) {
  std::string current = start(large_game_page("BEHAVIOR_BROKEN", 300));
  step_edit_reply_ = "echo";
  ConvergenceInput asked = input(true);
  asked.step_blocks = std::vector<std::string>{" <3D IMPORT>", " <GAME RULES>", " <CONTRACT>"};
  sivo::testing::run_awaitable(run_behavior_rounds(ports_, asked, current));
  ASSERT_FALSE(step_edit_bodies_.empty());
  const std::string system = step_edit_bodies_[0]["messages"][0]["content"];
  EXPECT_NE(system.find(" <3D IMPORT> <GAME RULES> <CONTRACT>"), std::string::npos) << system;
  EXPECT_EQ(system.find("GAME REQUIREMENTS"), std::string::npos) << "the stock rules are not added too";
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// The plan the panel follows records each step that verified: a plan that can no longer be
// updated ends the build with the store's message instead of building on unrecorded.
TEST_F(ConvergenceGates, APlanThatCannotBeMarkedEndsTheBuildWithTheStoresMessage) {
  const fs::path plan = target_.parent_path() / ".sivo" / "index.html.plan.json";
  ports_.script.render = [this, plan](fs::path, bool, bool) -> boost::asio::awaitable<CheckResult> {
    ++renders_;
    // A folder that is not empty where the plan stands: the next write cannot be renamed over it.
    std::error_code ec;
    fs::remove(plan, ec);
    fs::create_directories(plan / "held");
    co_return CheckResult::pass();
  };
  PageBuildRequest request{.task = "a snake game", .model = "m", .target = target_, .is_game = true};
  whole_file_replies_ = {game_page("one"), game_page("two"), game_page("three"), game_page("four")};
  const PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.status, "failed");
  EXPECT_TRUE(built.summary.starts_with("could not write run plan ")) << built.summary;
  EXPECT_EQ(whole_file_bodies_.size(), 1u) << "no later step was asked for";
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// A first step whose every page fails to render and none of which was long enough to keep ends
// the build with the render failure; a usable one is kept and built on.
TEST_F(ConvergenceGates, AFirstStepThatNeverRendersEndsTheBuildUnlessAUsablePageWasWritten) {
  PageBuildRequest request{.task = "a snake game", .model = "m", .target = target_, .is_game = true};
  const std::string tiny = "<html><body>BROKEN_RENDER</body></html>\n";
  whole_file_replies_ = {tiny, tiny, tiny};
  PageBuildOutcome built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_EQ(built.status, "failed");
  EXPECT_EQ(built.summary, "step 1 never produced a rendering page: JS errors on load: pageerror: boom");
  EXPECT_FALSE(saw("preserving the latest non-empty authored artifact"));

  whole_file_replies_ = {game_page("BROKEN_RENDER"), game_page("BROKEN_RENDER"), game_page("BROKEN_RENDER"),
                         game_page("two"), game_page("three"), game_page("four")};
  built = sivo::testing::run_awaitable(run_walkthrough_build(ports_, request));
  EXPECT_TRUE(saw("Step 1 wouldn't verify - preserving the latest non-empty authored artifact."));
  EXPECT_NE(built.summary.find("Built index.html"), std::string::npos) << built.summary;
}

}  // namespace
}  // namespace sivo::operator_::builder

namespace sivo::operator_::builder {
namespace {

// Each visual round renders the page first (its screenshot kept as the page before a repair),
// then measures its richness, then asks the reviewer.
TEST_F(ConvergenceGates, AVisualRoundRendersThenMeasuresThenReviews) {
  std::string current = start(game_page("scene"));
  std::vector<std::string> calls;
  ports_.script.render = [&](fs::path p, bool expect_canvas, bool) -> boost::asio::awaitable<CheckResult> {
    calls.push_back(expect_canvas ? "render with canvas" : "render");
    std::ofstream(p.string() + ".shot.png") << "rendered";
    co_return CheckResult::pass();
  };
  ports_.script.richness = [&](fs::path p) -> boost::asio::awaitable<std::optional<Richness>> {
    calls.push_back("richness");
    std::ofstream(p.string() + ".shot.png") << "measured";
    co_return Richness{0.5, 3.9};
  };
  ports_.script.review_screenshot = [&](fs::path, std::string) -> boost::asio::awaitable<std::optional<std::string>> {
    calls.push_back("review");
    co_return std::nullopt;
  };
  sivo::testing::run_awaitable(run_visual_review(ports_, input(true, "a 3D city"), current, current));
  EXPECT_EQ(calls, (std::vector<std::string>{"render with canvas", "richness", "review"}));
  EXPECT_EQ(on_disk(fs::path(target_.string() + ".before.png")), "rendered") << "the render's screenshot";
}

}  // namespace
}  // namespace sivo::operator_::builder
