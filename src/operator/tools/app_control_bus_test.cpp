// The app-control bus and its tools: requests reach only the account's windows, one window claims
// and reports, windows of an earlier run are refused, silence ends as "not confirmed", and the
// tool arguments become the app actions the windows apply.
#include "operator/tools/app_control_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/time.h"
#include "operator/tools/app_control_tools.h"
#include "server/app_event_channel.h"

namespace sivo::operator_ {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Kind = AppControlOutcome::Kind;
using Settled = AppControlSettled::Kind;

constexpr int64_t kAccount = 1;
constexpr int64_t kOtherAccount = 7;

// A window of the account: a receiver on its own thread that hands every request it reads to
// `answer` (the way the page claims and reports), until the test ends.
class Window {
 public:
  Window(const server::AppEventSender& events, int64_t account, std::function<void(const json&)> answer)
      : receiver_(events.subscribe(account)), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        server::AppEventReceived got = receiver_.try_recv();
        if (got.status == server::AppEventReceived::Status::event) {
          {
            std::lock_guard lock(mutex_);
            frames_.push_back(got.event);
          }
          if (answer_) answer_(got.event);
        } else {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  ~Window() {
    stop_ = true;
    thread_.join();
  }
  std::vector<json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  server::AppEventReceiver receiver_;
  std::function<void(const json&)> answer_;
  mutable std::mutex mutex_;
  std::vector<json> frames_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

AppControlAck ack_of(std::string window, bool applied, std::string reason = "", std::string state = "") {
  return AppControlAck{std::move(window), std::move(reason), std::move(state), applied};
}

json theme_action() {
  return json{{"type", "action"}, {"action", {{"type", "set_theme"}, {"theme", "dark"}}}};
}

struct BusFixture : ::testing::Test {
  ManualClock clock;
  AppControlBus bus;
  server::AppEventSender events = server::AppEventSender::create();
  // An answer ends the wait at once, so the window is long enough for a loaded machine.
  AppControlOutcome publish(std::chrono::milliseconds window = 20s) {
    return bus.publish_request(&events, kAccount, theme_action(), "chat", clock, window);
  }
};

TEST_F(BusFixture, WithoutAWindowOfTheAccountNothingIsAskedOrKept) {
  EXPECT_EQ(bus.publish_request(nullptr, kAccount, theme_action(), "chat", clock, 2s).kind, Kind::no_window);
  EXPECT_EQ(publish().kind, Kind::no_window);
  // The server's own receiver and another account's window are no window of this account.
  server::AppEventReceiver own = events.subscribe();
  Window stranger(events, kOtherAccount, nullptr);
  EXPECT_EQ(publish().kind, Kind::no_window);
  EXPECT_EQ(bus.pending_count(), 0u);
  EXPECT_TRUE(stranger.frames().empty());
}

TEST_F(BusFixture, TheFirstClaimerRunsItAndOnlyItsReportCompletesTheRequest) {
  const uint64_t gen = bus.generation(clock);
  std::vector<AppControlSettled> seen;
  // The request completes at the sixth answer, so the publisher can return while the window is
  // still giving its last one; `seen` is read only once the window has given them all.
  std::promise<void> answered;
  Window window(events, kAccount, [&](const json& frame) {
    const std::string id = frame.value("request_id", "");
    const uint64_t g = frame.value("generation", uint64_t{0});
    seen.push_back(bus.claim(kAccount, id, "left", g));
    seen.push_back(bus.claim(kAccount, id, "right", g));
    seen.push_back(bus.claim(kAccount, id, "left", g));
    seen.push_back(bus.report(kAccount, id, g, ack_of("right", true)));
    seen.push_back(bus.claim(kOtherAccount, id, "left", g));
    seen.push_back(bus.report(kAccount, id, g, ack_of("left", true, "", "theme=dark")));
    seen.push_back(bus.report(kAccount, id, g, ack_of("left", true)));
    answered.set_value();
  });
  const AppControlOutcome outcome = publish();
  ASSERT_EQ(answered.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(outcome.kind, Kind::applied_by_window);
  EXPECT_EQ(outcome.window, "left");
  EXPECT_EQ(outcome.text, "theme=dark");
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].kind, Settled::run);
  EXPECT_EQ(seen[1].kind, Settled::taken_by);
  EXPECT_EQ(seen[1].holder, "left");
  EXPECT_EQ(seen[2].kind, Settled::run) << "the claimer's own claim succeeds again";
  EXPECT_EQ(seen[3].kind, Settled::not_the_claimer);
  EXPECT_EQ(seen[3].holder, "left");
  EXPECT_EQ(seen[4].kind, Settled::other_account);
  EXPECT_EQ(seen[5].kind, Settled::recorded);
  EXPECT_EQ(seen[6].kind, Settled::unknown) << "a request completes once";
  EXPECT_EQ(bus.pending_count(), 0u);

  ASSERT_EQ(window.frames().size(), 1u);
  const json frame = window.frames()[0];
  EXPECT_EQ(frame["action"], theme_action()["action"]);
  EXPECT_EQ(frame["surface"], "chat");
  EXPECT_EQ(frame["generation"], gen);
  EXPECT_EQ(frame["expects_ack"], true);
  EXPECT_EQ(frame["account_id"], kAccount);
  const std::string id = frame["request_id"];
  EXPECT_TRUE(id.starts_with("ac-" + std::to_string(gen) + "-1-")) << id;
  EXPECT_EQ(id.size(), ("ac-" + std::to_string(gen) + "-1-").size() + 12) << id;
}

TEST_F(BusFixture, AReportWithoutAClaimAndARefusalReachTheCaller) {
  Window window(events, kAccount, [&](const json& frame) {
    bus.report(kAccount, frame["request_id"], frame["generation"],
               ack_of("solo", false, "no such theme here"));
  });
  const AppControlOutcome outcome = publish();
  EXPECT_EQ(outcome.kind, Kind::not_applied_by_window);
  EXPECT_EQ(outcome.window, "solo");
  EXPECT_EQ(outcome.text, "no such theme here");
}

TEST_F(BusFixture, SilenceAndWindowsOfAnEarlierRunEndWhenTheWindowRunsOut) {
  std::vector<AppControlSettled> seen;
  {
    Window window(events, kAccount, [&](const json& frame) {
      const uint64_t old = frame["generation"].get<uint64_t>() - 1000;
      seen.push_back(bus.claim(kAccount, frame["request_id"], "yesterday", old));
      seen.push_back(bus.report(kAccount, frame["request_id"], old, ack_of("yesterday", true)));
    });
    const AppControlOutcome stale = publish(60ms);
    EXPECT_EQ(stale.kind, Kind::stale_window);
    EXPECT_EQ(stale.window, "yesterday");
    EXPECT_EQ(stale.generation, bus.generation(clock) - 1000);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, Settled::stale);
  EXPECT_EQ(seen[0].generation, bus.generation(clock));
  EXPECT_EQ(seen[1].kind, Settled::stale);

  Window silent(events, kAccount, nullptr);
  const AppControlOutcome quiet = publish(40ms);
  EXPECT_EQ(quiet.kind, Kind::not_confirmed);
  EXPECT_EQ(quiet.count, 1u);
  EXPECT_EQ(quiet.waited_ms, 40u);
  EXPECT_EQ(bus.pending_count(), 0u);
  // A late answer finds nothing to complete.
  ASSERT_EQ(silent.frames().size(), 1u);
  EXPECT_EQ(bus.claim(kAccount, silent.frames()[0]["request_id"], "late", bus.generation(clock)).kind,
            Settled::unknown);
}

TEST(AppControlOutcomeText, EveryKindTellsTheModelWhatHappenedAndWhatToDo) {
  const json detail = {{"theme", "dark"}, {"type", "set_theme"}};
  struct Case {
    AppControlOutcome outcome;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{Kind::applied_by_window, "left", "theme=dark"},
       "[app_set_theme] APPLIED by the left window: {\"theme\":\"dark\",\"type\":\"set_theme\"}. The "
       "window's state "
       "is now theme=dark. DONE - call task_complete now unless the user asked for more changes."},
      {{Kind::applied_by_window, "left", ""},
       "[app_set_theme] APPLIED by the left window: {\"theme\":\"dark\",\"type\":\"set_theme\"}. DONE - call "
       "task_complete now unless the user asked for more changes."},
      {{Kind::not_applied_by_window, "left", "no midnight"},
       "[app_set_theme] NOT APPLIED: the left window ran it and it did not apply: no midnight. Do NOT retry "
       "it and "
       "do NOT work around it with the desktop, screenshots or files. Call task_complete and report exactly "
       "this."},
      {{Kind::not_confirmed, "", "", 2, 3500},
       "[app_set_theme] DISPATCHED, NOT CONFIRMED: the action went to 2 app window(s) and none of them "
       "reported "
       "back within 3500ms, so whether it was applied is unknown. Do NOT claim it was done. Call "
       "task_complete "
       "and report that it was dispatched and not confirmed."},
      {{Kind::stale_window, "old", "", 0, 0, 42},
       "[app_set_theme] NOT APPLIED: the only window that answered (old) belongs to an earlier app session "
       "(generation 42), so it was refused. Call task_complete and report that the open window is from a "
       "previous session and must be reloaded."},
      {{Kind::invalid_args, "", "bad"}, "[app_set_theme] INVALID ARGS: bad"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_app_control_outcome("app_set_theme", c.outcome, detail), c.want);
  EXPECT_TRUE(format_app_control_outcome("app_x", {Kind::no_window}, detail)
                  .starts_with("[app_x] NOT APPLIED: no app window is connected"));
}

TEST(AppActions, ArgumentsBecomeTheActionTheWindowsApplyOrNothing) {
  struct Case {
    const char* tool;
    json args;
    std::optional<json> inner;
  };
  const std::vector<Case> cases = {
      {"app_set_theme", {{"theme", "dark"}}, json{{"type", "set_theme"}, {"theme", "dark"}}},
      {"app_set_theme", {{"theme", "blue"}}, std::nullopt},
      {"app_set_mascot", {{"mascot", " Vavez "}}, json{{"type", "set_mascot"}, {"mascot", "vavez"}}},
      {"app_set_gpu_mode", {{"mode", "both"}}, std::nullopt},
      {"app_open_settings", json::object(), json{{"type", "open_settings"}, {"section", "essentials"}}},
      {"app_open_settings", {{"section", ""}}, json{{"type", "open_settings"}, {"section", ""}}},
      {"app_open_page",
       {{"page", "dashboard"}},
       json{{"type", "open_page"}, {"page", "dashboard"}, {"target", "dashboard"}}},
      {"app_navigate",
       {{"url", "https://example.org/a"}},
       json{{"type", "navigate"}, {"url", "https://example.org/a"}}},
      {"app_navigate", {{"url", "HTTPS://example.org"}}, std::nullopt},
      {"app_navigate", {{"url", "file:///etc/passwd"}}, std::nullopt},
      {"app_open_browser",
       {{"url", "HTTPS://example.org"}},
       json{{"type", "open_browser"}, {"url", "HTTPS://example.org"}}},
      {"app_open_browser",
       {{"url", "cheap flights"}},
       json{{"type", "open_browser"}, {"url", "cheap flights"}}},
      {"app_open_browser", {{"url", "file:///etc/passwd"}}, std::nullopt},
      {"app_open_browser", {{"url", "javascript:alert(1)"}}, std::nullopt},
      {"app_open_panel",
       {{"title", "Notes"}, {"text", "# hi"}},
       json{{"type", "open_panel"}, {"title", "Notes"}, {"text", "# hi"}}},
      {"app_open_editor", json::object(), json{{"type", "open_editor"}}},
      {"app_create_agent",
       {{"name", "Scout"}, {"role", "researcher"}},
       json{{"type", "create_specialist"}, {"cfg", {{"name", "Scout"}, {"role", "researcher"}}}}},
      {"read_file", {{"path", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<json> got = form_app_action(c.tool, c.args);
    if (!c.inner) {
      EXPECT_FALSE(got.has_value()) << c.tool << " " << c.args;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.tool << " " << c.args;
    EXPECT_EQ(*got, (json{{"type", "action"}, {"action", *c.inner}})) << c.tool;
  }
  EXPECT_EQ(bus_tool_specs().size(), 12u);
  EXPECT_EQ(find_bus_tool("app_set_theme")->parameters["additionalProperties"], false);
  EXPECT_EQ(find_bus_tool("app_set_theme")->parameters["required"], json::array({"theme"}));
  EXPECT_FALSE(find_bus_tool("app_open_editor")->parameters.contains("required"));
}

struct ToolFixture : BusFixture {
  std::vector<json> agent_bodies;
  std::vector<json> switch_bodies;
  json switch_answer = {{"switched", true}, {"restarting", true}};
  AppControlServices services() {
    AppControlServices s{
        .bus = &bus, .events = &events, .clock = &clock, .account = kAccount, .ack_window = 2s};
    s.backend = &backend;
    return s;
  }
  // The backend records what it was asked and answers as the app does.
  class RecordingBackend final : public AppBackend {
   public:
    explicit RecordingBackend(ToolFixture& f) : f_(f) {}
    json switch_model(const json& body) const override {
      f_.switch_bodies.push_back(body);
      return f_.switch_answer;
    }
    json create_agent(const json& body) const override {
      f_.agent_bodies.push_back(body);
      return json{{"id", "scout"}, {"name", body["name"]}};
    }

   private:
    ToolFixture& f_;
  };
  RecordingBackend backend{*this};
};

TEST_F(ToolFixture, AppControlReadsItsActionWordAndTheWindowAnswers) {
  Window window(events, kAccount, [&](const json& frame) {
    bus.claim(kAccount, frame["request_id"], "main", frame["generation"]);
    bus.report(kAccount, frame["request_id"], frame["generation"], ack_of("main", true));
  });
  const auto ran =
      run_app_control_tool(services(), "app_control", {{"action", " Theme "}, {"value", "dark"}});
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->outcome.kind, Kind::applied_by_window);
  EXPECT_EQ(
      ran->text,
      "[app_set_theme] APPLIED by the main window: {\"theme\":\"dark\",\"type\":\"set_theme\"}. DONE - call "
      "task_complete now unless the user asked for more changes.");
  ASSERT_EQ(window.frames().size(), 1u);
  EXPECT_EQ(window.frames()[0]["action"], (json{{"type", "set_theme"}, {"theme", "dark"}}));

  EXPECT_FALSE(run_app_control_tool(services(), "read_file", {{"path", "a"}}).has_value());
}

TEST_F(ToolFixture, RefusedArgumentsPublishNothing) {
  server::AppEventReceiver window = events.subscribe(kAccount);
  const auto blue =
      run_app_control_tool(services(), "app_control", {{"action", "set_theme"}, {"value", "blue"}});
  ASSERT_TRUE(blue.has_value());
  EXPECT_EQ(
      blue->text,
      "[app_set_theme] INVALID ARGS: could not form a valid app action from {\"theme\":\"blue\"}. Check the "
      "action's value (e.g. theme must be light|dark|midnight, navigate needs an http(s) url).");
  const auto word = run_app_control_tool(services(), "app_control", {{"action", "Dance"}});
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(
      word->text,
      "[app_control] INVALID ARGS: 'Dance' is not one of set_theme, set_accent, set_gpu, set_model, "
      "set_mascot, open_settings, open_page, open_panel, open_editor, navigate, open_browser, create_agent");
  const auto local = run_app_control_tool(services(), "app_navigate", {{"url", "file:///home"}});
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->outcome.kind, Kind::invalid_args);
  EXPECT_EQ(window.try_recv().status, server::AppEventReceived::Status::empty);
}

TEST_F(ToolFixture, TheBackendsOwnToolsRunInProcessAndTellTheWindows) {
  server::AppEventReceiver window = events.subscribe(kAccount);
  const auto agent = run_app_control_tool(
      services(), "app_control", {{"action", "create_agent"}, {"value", "Scout"}, {"role", "researcher"}});
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(
      agent->text,
      "[app_create_agent] APPLIED in the app itself: the specialist Scout exists now (id scout); 1 open "
      "window(s) were told to show it. DONE - call task_complete now unless the user asked for more "
      "changes.");
  ASSERT_EQ(agent_bodies.size(), 1u);
  EXPECT_EQ(agent_bodies[0], (json{{"name", "Scout"}, {"parent_id", "sivo"}, {"role", "researcher"}}));

  const auto model = run_app_control_tool(services(), "app_set_model", {{"model", "qwen3.gguf"}});
  ASSERT_TRUE(model.has_value());
  EXPECT_NE(
      model->text.find("the chat model is qwen3.gguf now and the local runtime is reloading it; 1 open"),
      std::string::npos)
      << model->text;
  EXPECT_EQ(switch_bodies.at(0),
            (json{{"load_if_installed", true}, {"model_name", "qwen3.gguf"}, {"warm", true}}));
  switch_answer = {{"error", "model is not currently served by any local runtime"}};
  EXPECT_EQ(run_app_control_tool(services(), "app_set_model", {{"model", "x"}})->outcome.kind,
            Kind::not_applied);

  const server::AppEventReceived told_agent = window.try_recv();
  const server::AppEventReceived told_model = window.try_recv();
  EXPECT_EQ(told_agent.event["observe"], true);
  EXPECT_EQ(told_agent.event["action"]["type"], "agents_changed");
  EXPECT_EQ(told_model.event["action"],
            (json{{"type", "model_changed"}, {"model", "qwen3.gguf"}, {"restarting", true}}));
  EXPECT_EQ(window.try_recv().status, server::AppEventReceived::Status::empty);

  AppControlServices bare = services();
  bare.backend = nullptr;
  EXPECT_EQ(run_app_control_tool(bare, "app_set_model", {{"model", "x"}})
                ->text.find("NOT APPLIED: the app backend is not reachable from this process"),
            16u);
}

}  // namespace
}  // namespace sivo::operator_
