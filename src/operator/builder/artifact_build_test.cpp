#include "operator/builder/artifact_build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "core/testing/run_awaitable.h"
#include "operator/builder/node_browser_checks.h"
#include "operator/run/dispatch.h"
#include "operator/run/interactive_outcome.h"
#include "operator/testing/scripted_browser_checks.h"
#include "server/app_state.h"

namespace sivo::operator_::builder {
namespace {

TEST(ArtifactBuild, SwitchesAndTargets) {
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{}));
  EXPECT_FALSE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", " Off "}}));
  EXPECT_TRUE(clean_build_loop_flag(MapEnv{{"SIVO_CLEAN_BUILD_LOOP", "maybe"}}));
  EXPECT_TRUE(mentions_combat("keep your HEALTH up"));
  EXPECT_TRUE(mentions_combat("an attacker appears"));
  EXPECT_FALSE(mentions_combat("a calm puzzle"));
  EXPECT_TRUE(operator_::is_model_directed_incomplete("MODEL_DIRECTED_BUILD_INCOMPLETE: x"));
  EXPECT_FALSE(operator_::is_model_directed_incomplete("model_directed_build_incomplete: x"));
}

// Where a page build writes, from the named outputs and the build folder.
TEST(ArtifactBuild, ThePageTargetIsAnIndexPageFirstAndStaysInAPlaceTheBuildMayWrite) {
  struct Case {
    std::vector<std::string> named;
    const char* build_dir;
    const char* target;
  };
  const Case cases[] = {
      {{}, "/tmp/b", "/tmp/b/index.html"},
      {{"notes.txt"}, "/tmp/b", "/tmp/b/index.html"},
      {{"notes.txt", "site/Game.HTML"}, "/tmp/b", "/tmp/b/site/Game.HTML"},
      {{"about.html", "index.html"}, "/tmp/b", "/tmp/b/index.html"},
      {{"about.html", "INDEX.HTML"}, "/tmp/b", "/tmp/b/about.html"},
      {{"/tmp/elsewhere/game.html"}, "/srv/b", "/tmp/elsewhere/game.html"},
      {{"/home/ana/site/game.html"}, "/srv/b", "/home/ana/site/game.html"},
      {{"/srv/b/pages/game.html"}, "/srv/b", "/srv/b/pages/game.html"},
      {{"/mnt/other/game.html"}, "/srv/b", "/srv/b/game.html"},
      {{"/mnt/other/GAME.HTML"}, "/srv/b", "/srv/b/index.html"},
      {{"/srv/bb/game.html"}, "/srv/b", "/srv/b/game.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    BuildArtifactRequest request{.build_dir = c.build_dir, .named_outputs = c.named};
    EXPECT_EQ(artifact_target_path(request), std::filesystem::path(c.target));
  }
}

// A page build expects a live canvas only for a real-time 3D page or game; a read that names no
// kind of build is read as the page the build makes.
TEST(ArtifactBuild, APageBuildExpectsACanvasForARealTime3dPageOrGame) {
  struct Case {
    Tristate real_time_3d;
    std::string makes;
    bool is_game;
    bool expects;
  };
  for (const Case& c :
       {Case{Tristate::yes, "web_page", false, true}, Case{Tristate::yes, "game", true, true},
        Case{Tristate::yes, "", false, true}, Case{Tristate::yes, "", true, true},
        Case{Tristate::yes, "three_d_model", false, false}, Case{Tristate::yes, "document", false, false},
        Case{Tristate::no, "game", true, false}, Case{Tristate::unknown, "", true, false}}) {
    RequestRead read;
    read.real_time_3d = c.real_time_3d;
    read.makes = c.makes;
    EXPECT_EQ(page_build_expects_canvas(read, c.is_game), c.expects) << c.makes << " game=" << c.is_game;
  }
  RequestRead unnamed;
  EXPECT_EQ(page_build_read(unnamed, true).makes, "game");
  EXPECT_EQ(page_build_read(unnamed, false).makes, "web_page");
  unnamed.makes = "document";
  EXPECT_EQ(page_build_read(unnamed, true).makes, "document") << "a named kind is kept";
}

// A run's checks send the gameplay verifier's record of each page it played on the run's events,
// after the play, and answer every other check as the set they wrap; a set that keeps no records
// (or cannot play) is the run's as it is.
TEST(ArtifactBuild, ARunsChecksSendTheRecordOfEachPlayAndForwardTheRest) {
  namespace fs = std::filesystem;
  using Scripted = operator_::testing::ScriptedBrowserChecks;
  auto play = [](fs::path, std::shared_ptr<CancelToken>) -> boost::asio::awaitable<CheckResult> {
    co_return CheckResult::fail("the ball falls through the floor");
  };
  auto lookup = [](fs::path page) -> std::optional<nlohmann::json> {
    return nlohmann::json{{"result", {{"page", page.string()}}}, {"exit_code", 3}};
  };
  for (const bool keeps_records : {false, true}) {
    SCOPED_TRACE(keeps_records ? "with records" : "without records");
    auto inner = std::make_shared<Scripted>();
    inner->play = play;
    if (keeps_records) inner->played = lookup;
    inner->render_page = [](fs::path page, bool, bool, std::string, std::string run_id,
                            std::shared_ptr<CancelToken>) -> boost::asio::awaitable<CheckResult> {
      co_return CheckResult::fail(page.filename().string() + " for " + run_id);
    };
    std::shared_ptr<RunContext> run = make_run_context(1, "a ball game");
    run->events = std::make_shared<RunEventSender>();
    const SharedBrowserChecks wrapped = with_gameplay_records(inner, run);
    EXPECT_EQ(wrapped == inner, !keeps_records) << "only a set that keeps records is wrapped";

    const CheckResult played = sivo::testing::run_awaitable(wrapped->gameplay("/tmp/ball.html", nullptr));
    EXPECT_EQ(played.detail, "the ball falls through the floor");
    const std::vector<nlohmann::json> events = run->events->drain();
    if (keeps_records) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["tool"], "gameplay_verifier");
      EXPECT_EQ(events[0]["result"]["page"], "/tmp/ball.html");
      EXPECT_EQ(events[0]["exit_code"], 3);
    } else {
      EXPECT_TRUE(events.empty());
    }
    const CheckResult rendered =
        sivo::testing::run_awaitable(wrapped->render("/tmp/ball.html", false, false, "", run->run_id, nullptr));
    EXPECT_EQ(rendered.detail, "ball.html for " + run->run_id);
    EXPECT_TRUE(wrapped->has(WebCheck::render));
    EXPECT_FALSE(wrapped->has(WebCheck::walk));
    EXPECT_EQ(wrapped->probes(), nullptr);
  }
  // A run with no panel still plays.
  auto inner = std::make_shared<Scripted>();
  inner->play = play;
  inner->played = lookup;
  const SharedBrowserChecks quiet = with_gameplay_records(inner, make_run_context(1, "a ball game"));
  EXPECT_TRUE(sivo::testing::run_awaitable(quiet->gameplay("/tmp/ball.html", nullptr)).failed());
}

// The plain set has no check, and each answer it gives is one that could not judge.
TEST(ArtifactBuild, ThePlainBrowserChecksJudgeNothing) {
  const BrowserChecks none;
  for (int k = 0; k <= static_cast<int>(WebCheck::probes); ++k) EXPECT_FALSE(none.has(static_cast<WebCheck>(k)));
  EXPECT_EQ(sivo::testing::run_awaitable(none.render("/tmp/a.html", false, false, "", "r", nullptr)).outcome,
            CheckResult::Outcome::not_judged);
  EXPECT_EQ(sivo::testing::run_awaitable(none.gameplay("/tmp/a.html", nullptr)).outcome,
            CheckResult::Outcome::not_judged);
  EXPECT_TRUE(sivo::testing::run_awaitable(none.look("/tmp/a.html", nullptr)).unavailable);
  EXPECT_EQ(sivo::testing::run_awaitable(none.walk("/tmp/a.html", nullptr)).check.outcome,
            CheckResult::Outcome::not_judged);
  EXPECT_FALSE(sivo::testing::run_awaitable(none.behavior_probe("/tmp/a.html", nullptr)));
}

// The node's direct builds: the Node server project always; the page builds only with the browser
// checks they are built over.
TEST(ArtifactBuild, TheNodeOffersThePageRoutesOnlyWithItsBrowserChecks) {
  server::AppState state{server::AppStateInit{}};
  const NodeBuildRoutes bare(state);
  const NodeBuildRoutes with_pages(state, std::make_shared<const BrowserChecks>());
  struct Case {
    NodeRoute route;
    bool bare;
  };
  for (const Case& c : {Case{NodeRoute::node_project, true}, Case{NodeRoute::trivial_page, false},
                        Case{NodeRoute::single_file_website, false}}) {
    EXPECT_EQ(bare.offers(c.route), c.bare) << static_cast<int>(c.route);
    EXPECT_TRUE(with_pages.offers(c.route)) << static_cast<int>(c.route);
  }
  EXPECT_FALSE(offers_route(nullptr, NodeRoute::node_project));
}

}  // namespace
}  // namespace sivo::operator_::builder
