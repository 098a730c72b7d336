// The node's page-repair ports on a run: what each build is offered of the node's browser checks,
// and that each check runs on the run (its request text, its id and its cancel), the model call
// goes to the operator's services with the run and the panel is the run's.
#include "operator/builder/node_web_repair_ports.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/http_client.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "operator/run/operator_services.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_::builder {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The node's browser checks as the test has them: each records what it was handed or answers as
// set; `play_installed` false takes the gameplay verifier away.
struct RecordingChecks final : BrowserChecks {
  mutable std::string rendered_request, rendered_run;
  mutable std::shared_ptr<CancelToken> rendered_cancel;
  bool play_installed = true;

  bool has(WebCheck check) const override {
    switch (check) {
      case WebCheck::render:
      case WebCheck::walk:
      case WebCheck::richness:
      case WebCheck::review_screenshot:
      case WebCheck::compare_screenshots:
      case WebCheck::judge_visual_quality:
        return true;
      case WebCheck::gameplay:
        return play_installed;
      default:
        return false;
    }
  }
  boost::asio::awaitable<CheckResult> render(fs::path, bool, bool, std::string request, std::string run_id,
                                             std::shared_ptr<CancelToken> cancel) const override {
    rendered_request = request;
    rendered_run = run_id;
    rendered_cancel = cancel;
    co_return CheckResult::fail("blank page");
  }
  boost::asio::awaitable<CheckResult> gameplay(fs::path page, std::shared_ptr<CancelToken> cancel) const override {
    if (!play_installed) {
      auto plain = BrowserChecks::gameplay(std::move(page), std::move(cancel));
      co_return co_await std::move(plain);
    }
    co_return CheckResult::pass();
  }
  boost::asio::awaitable<WalkResult> walk(fs::path, std::shared_ptr<CancelToken>) const override {
    co_return WalkResult{.check = CheckResult::pass(), .findings = 3};
  }
  boost::asio::awaitable<std::optional<Richness>> richness(fs::path, std::shared_ptr<CancelToken>) const override {
    co_return Richness{.lit = 0.5, .spread = 9};
  }
  boost::asio::awaitable<std::optional<std::string>> review_screenshot(fs::path, std::string) const override {
    co_return "too dark";
  }
  boost::asio::awaitable<std::optional<char>> compare_screenshots(fs::path, fs::path, std::string) const override {
    co_return 'B';
  }
  boost::asio::awaitable<std::vector<std::string>> judge_visual_quality(std::optional<fs::path>) const override {
    co_return std::vector<std::string>{"cramped"};
  }
};

struct NodePorts : ::testing::Test {
  sivo::testing::TempDir dir;
  std::shared_ptr<server::AppState> state = server::testing::make_state(server::testing::open_db(dir.file("n.db")));
  MapEnv env;
  std::shared_ptr<RunContext> run = make_run_context(1, "make a game");
  std::shared_ptr<OperatorServices> services;
  std::vector<std::shared_ptr<RunContext>> model_runs;
  std::shared_ptr<RecordingChecks> recording = std::make_shared<RecordingChecks>();
  SharedBrowserChecks checks = recording;

  NodePorts() {
    run->events = std::make_shared<RunEventSender>(64);
    OperatorServices s;
    s.env = &env;
    testing::script_calls(s).model = [this](std::shared_ptr<RunContext> of,
                                            json body) -> boost::asio::awaitable<Result<json>> {
      model_runs.push_back(of);
      co_return json{{"echo", body}};
    };
    install_operator_services(*state, std::move(s));
    services = operator_services(*state);
  }
};

// Which checks each build is offered: the page build loop's own only to the loop, the visual
// judge to every build with its setting on, the undo snapshot only with a port and an HTTP client, the
// written files only when asked.
TEST_F(NodePorts, EachBuildIsOfferedWhatItAsksForOfTheNodesChecks) {
  struct Case {
    const char* what;
    PageRepairOffer offer;
    bool judge_on = false;
    bool http = false;
    bool loop = false, judge = false, undo = false, written = false;
  };
  const Case cases[] = {
      {"a page's own ports", {}},
      {"the page build loop", {.page_loop_checks = true, .record_written_files = true}, false, false, true, false,
       false, true},
      {"the loop with the visual judge on", {.page_loop_checks = true}, true, false, true, true},
      {"the judge's setting alone offers the judge", {}, true, false, false, true},
      {"an undo port without an HTTP client", {.undo_server_port = 4100}, false, false},
      {"an undo port with one", {.undo_server_port = 4100}, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.set("SIVO_VLM_JUDGE", c.judge_on ? "on" : "off");
    state->http_client = c.http ? std::make_shared<HttpClient>() : nullptr;
    const std::unique_ptr<WebRepairPorts> ports =
        run_page_ports(services, checks, run, "the request", c.offer);
    EXPECT_TRUE(ports->has_render());
    EXPECT_TRUE(ports->has_gameplay());
    EXPECT_FALSE(ports->has_behavior()) << "the node installed no behaviour verifier";
    EXPECT_TRUE(ports->has_call_model());
    EXPECT_TRUE(ports->has_make_image()) << "the run's own generate_image makes the pictures";
    EXPECT_EQ(ports->has_walk(), c.loop);
    EXPECT_EQ(ports->has_richness(), c.loop);
    EXPECT_EQ(ports->has_review_screenshot(), c.loop);
    EXPECT_EQ(ports->has_compare_screenshots(), c.loop);
    EXPECT_EQ(ports->has_judge_visual_quality(), c.judge);
    EXPECT_EQ(ports->has_take_undo_snapshot(), c.undo);
    EXPECT_EQ(ports->written_files, c.written ? &run->written_files : nullptr);
    EXPECT_EQ(ports->env, &env);
    EXPECT_EQ(ports->cancel, run->cancel_token());
    // What is not offered answers plainly: the walk is not judged, nothing is measured.
    const WalkResult walked = sivo::testing::run_awaitable(ports->walk("/p/index.html"));
    EXPECT_EQ(walked.check.passed(), c.loop);
    EXPECT_EQ(walked.findings, c.loop ? 3u : 0u);
    EXPECT_EQ(sivo::testing::run_awaitable(ports->richness("/p/index.html")).has_value(), c.loop);
    EXPECT_EQ(sivo::testing::run_awaitable(ports->judge_visual_quality(std::nullopt)).size(), c.judge ? 1u : 0u);
  }
}

// Each call runs on the run: the render with the build's request text, the run's id and its
// cancel; the model with the run; the panel is the run's; a check the node lacks is not judged.
TEST_F(NodePorts, EachCallRunsOnTheRun) {
  recording->play_installed = false;
  const std::unique_ptr<WebRepairPorts> ports = run_page_ports(services, checks, run, "make a game");
  const CheckResult rendered = sivo::testing::run_awaitable(ports->render("/p/index.html", true, true));
  EXPECT_TRUE(rendered.failed());
  EXPECT_EQ(rendered.detail, "blank page");
  EXPECT_EQ(recording->rendered_request, "make a game");
  EXPECT_EQ(recording->rendered_run, run->run_id);
  EXPECT_EQ(recording->rendered_cancel, run->cancel_token());

  EXPECT_FALSE(ports->has_gameplay());
  const CheckResult played = sivo::testing::run_awaitable(ports->gameplay("/p/index.html"));
  EXPECT_FALSE(played.passed());
  EXPECT_FALSE(played.failed()) << "a check the node lacks never fails the page";

  const Result<json> reply = sivo::testing::run_awaitable(ports->call_model(json{{"model", "m"}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["echo"]["model"], "m");
  ASSERT_EQ(model_runs.size(), 1u);
  EXPECT_EQ(model_runs[0], run);

  ports->emit(json{{"type", "op_thinking"}, {"label", "checking"}});
  const std::vector<json> shown = run->events->drain();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["label"], "checking");
}

// A page's pictures are made by the run's own generate_image through its tool executor, at the
// path the page build asks for; the first line of a refusal or failure is the reason given.
TEST_F(NodePorts, PicturesAreMadeByTheRunsOwnImageTool) {
  std::vector<std::pair<std::string, json>> asked;
  std::string answer;
  bool deliver = false;
  testing::script_calls(*services).tool = [&](std::shared_ptr<RunContext> of, std::string name,
                                              json args) -> boost::asio::awaitable<std::string> {
    EXPECT_EQ(of, run);
    asked.emplace_back(name, args);
    if (deliver) {
      fs::create_directories(fs::path(args.value("output_path", "")).parent_path());
      std::ofstream(args.value("output_path", "")) << "png";
    }
    co_return answer;
  };
  const std::unique_ptr<WebRepairPorts> ports = run_page_ports(services, checks, run, "make a page");
  const fs::path out = dir.path() / "site" / "images" / "hero.png";
  struct Case {
    const char* what;
    std::string answer;
    bool deliver;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"made and there", "OK generated image asset: hero.png\nfile: x", true, std::nullopt},
      {"said made but absent", "OK generated image asset: hero.png\nfile: x", false,
       "the image tool reported a picture, but none is at " + out.string()},
      {"the route failed", "Image generation failed: no media model\nVRAM swap: ...", false,
       "Image generation failed: no media model"},
      {"no answer", "", false, "image generation failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(out);
    answer = c.answer;
    deliver = c.deliver;
    EXPECT_EQ(sivo::testing::run_awaitable(ports->make_image("a harbour at dawn", 1536, 896, out)), c.error);
  }
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].first, "generate_image");
  EXPECT_EQ(asked[0].second, (json{{"prompt", "a harbour at dawn"},
                                   {"width", 1536},
                                   {"height", 896},
                                   {"steps", 8},
                                   {"quality_tier", "quality"},
                                   {"output_path", out.string()}}));
}

}  // namespace
}  // namespace sivo::operator_::builder
