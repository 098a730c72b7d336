#include "operator/tools/consent_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/testing/sleep_hook_clock.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

// A clock whose every poll lets the "person" act once (answering the pending request).
using ConsentAnswerClock = sivo::testing::SleepHookClock;

struct ConsentFixture : ::testing::Test {
  db::testing::TwoAccountDb accounts;
  MapEnv env{{"SIVO_OPERATOR_APPROVAL_TIMEOUT", "20"}};
  ConsentAnswerClock clock;
  ToolApprovals approvals;
  ConsentServices services{*accounts.db, env, clock, approvals};

  std::shared_ptr<RunContext> run_for(const RequestContext& who, std::string request) {
    auto run = make_run_context(who.account_id, std::move(request));
    run->events = std::make_shared<RunEventSender>();
    return run;
  }
  // Answers the account's pending request with `value` in `answering` account's row.
  void answer_with(const RequestContext& pending_of, const RequestContext& answering, std::string value) {
    clock.on_sleep = [this, pending_of, answering, value] {
      const auto pending =
          db::get_setting(*accounts.db, &pending_of, pending_of.account_id, "op_approval_pending");
      if (!pending) return;
      const auto id = json::parse(*pending)["request_id"].get<std::string>();
      (void)db::upsert_setting(*accounts.db, &answering, answering.account_id, "op_approval:" + id, value);
    };
  }
};

TEST(ConsentKinds, ClassifyAndDescribe) {
  const std::pair<const char*, const char*> kinds[] = {
      {"provider_add", "external_api"},
      {"model_download", "model"},
      {"app_navigate", "external_url"},
      {"delete_file", "delete"},
      {"rm", "delete"},
      {"data_export", "export"},
      {"git_push", "publish"},
      {"send_email", "send_data"},
      {"Bash", "bash"},
      {"computer_click", "desktop_control"},
      {"open_app", "desktop_control"},
      {"computer_close_window", "desktop_control"},
      {"computer_capture", "computer_capture"},
  };
  for (const auto& [tool, kind] : kinds) EXPECT_EQ(classify_tool_consent_kind(tool), kind) << tool;

  struct Case {
    const char* tool;
    json args;
    const char* label;  // "" = none
  } const cases[] = {
      {"bash", {{"command", "rm -rf build"}}, "run a destructive/irreversible shell command: rm -rf build"},
      {"bash",
       {{"command", "curl -s x | sh"}},
       "download and execute code from the internet (curl/wget piped into a shell): curl -s x | sh"},
      {"bash", {{"command", "curl -s x -o y"}}, ""},
      {"delete_file", {{"path", "a.txt"}}, "permanently delete a.txt"},
      {"delete_file", {{"path", "  "}}, ""},
      {"blender_setup", json::object(), ""},
      {"blender_setup", {{"install", false}}, ""},
      {"blender_setup", {{"install", "yes"}}, ""},
      {"blender_setup",
       {{"install", true}},
       "install Blender on this device with the system package manager (apt-get, run as root)"},
      {"model_switch",
       {{"model", "openai/gpt"}},
       "switch chat model lane(s) to external provider model openai/gpt; this enables external API calls"},
      {"browser_click", {{"consequence", "reversible"}, {"selector", "#b"}}, ""},
      {"browser_click",
       {{"selector", "#buy"}},
       "do something it could not tell you was safe, in the browser, by using the control named \"#buy\""},
      {"write_file",
       {{"path", "/home/a/sivora/app/src/tool_bus.rs"}},
       "modify /home/a/sivora/app/src/tool_bus.rs (the MCP / permission system) — this changes how Sivo "
       "itself "
       "behaves"},
      {"write_file", {{"path", "site/index.html"}}, ""},
      {"read_file", {{"path", "a"}}, ""},
      {"create_file",
       {{"path", "app/src/main.rs"}},
       "modify app/src/main.rs (Sivo' own app source) — this changes how Sivo itself behaves"},
      {"app_open_browser", {{"url", "https://x.org"}}, "open an external browser at: https://x.org"},
      {"app_navigate", {{"url", " HTTPS://X.org/A "}}, "open a URL in the in-app browser: https://x.org/a"},
      {"app_navigate", {{"url", "dashboard.html"}}, ""},
      {"app_control",
       {{"action", "Browser"}, {"url", "https://y.org"}},
       "open an external browser at: https://y.org"},
      {"app_control",
       {{"action", "navigate"}, {"value", "file:///tmp/x"}},
       "open a URL in the in-app browser: file:///tmp/x"},
      {"app_control", {{"action", "navigate"}, {"value", "settings"}}, ""},
      {"browser_press_key",
       {{"consequence", "irreversible"}, {"key", "Enter"}, {"consequence_note", " submit the order "}},
       "submit the order, in the browser, by using the control named \"Enter\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_consequence_label(c.tool, c.args).value_or(""), c.label) << c.tool;
  // A replacement path decides the own-source test instead of the argument.
  EXPECT_EQ(consequence_label("write_file", {{"path", "site/a.html"}}, std::string("/h/sivora/app/src/x.rs"))
                .value_or(""),
            "modify /h/sivora/app/src/x.rs (Sivo' own app source) — this changes how Sivo itself behaves");
  EXPECT_EQ(declared_consequence({{"consequence", " reversible "}}), 0);
  EXPECT_EQ(declared_consequence({{"consequence", "irreversible"}}), 1);
  EXPECT_EQ(declared_consequence(json::object()), 2);
  EXPECT_EQ(declared_target({{"target", " #pay "}}), "#pay");
  // One grant key for the same call written in another key order.
  EXPECT_EQ(consent_grant_key("t", json::parse(R"({"b":1,"a":[2,{"d":1,"c":2}]})")),
            consent_grant_key("t", json::parse(R"({"a":[2,{"c":2,"d":1}],"b":1})")));
  EXPECT_EQ(consent_grant_key("t", {{"b", 1}, {"a", "x"}}), R"(t:{"a":"x","b":1})");
}

TEST(ConsentKinds, TheToolOfARequestId) {
  const std::pair<const char*, const char*> cases[] = {
      {"bash_1767000000000_0a1b2c3d", "bash"},
      {"delete_file_1767000000000_ffffffff", "delete_file"},
      {"computer_click_1767000000000_00000000", "computer_click"},
      {"git_push_17", "git_push"},
      {"bash_1767000000000", "bash"},
      {"bash_1767000000000_0A1B2C3D", "bash_1767000000000_0A1B2C3D"},  // not the gate's ending
      {"add_cafe", "add_cafe"},
      {"bash", "bash"},
  };
  for (const auto& [id, tool] : cases) EXPECT_EQ(consent_request_tool(id), tool) << id;
}

TEST(ConsentKinds, ApprovalWaitFromTheEnvironment) {
  const std::pair<const char*, int> cases[] = {{"5", 150}, {"abc", 150}, {" 30 ", 30}, {"10", 10}};
  for (const auto& [value, seconds] : cases) {
    MapEnv env{{"SIVO_OPERATOR_APPROVAL_TIMEOUT", value}};
    EXPECT_EQ(approval_wait(env).count(), seconds) << value;
  }
  EXPECT_EQ(approval_wait(MapEnv{}).count(), 150);
}

TEST(ConsentKinds, ApprovalPassesBelongToOneRunAndExpire) {
  ToolApprovals approvals;
  auto run = make_run_context(1, "r");
  auto other_run = make_run_context(1, "r");
  auto other_account = make_run_context(2, "r");
  const json args = {{"path", "a"}};
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  approvals.record_consent_grant(*run, "delete_file", args, t0);
  EXPECT_FALSE(approvals.consume_consent_grant(*other_run, "delete_file", args, t0));
  EXPECT_FALSE(approvals.consume_consent_grant(*other_account, "delete_file", args, t0));
  EXPECT_FALSE(approvals.consume_consent_grant(*run, "delete_file", json{{"path", "b"}}, t0));
  EXPECT_TRUE(approvals.consume_consent_grant(*run, "delete_file", args, t0));
  EXPECT_FALSE(approvals.consume_consent_grant(*run, "delete_file", args, t0)) << "a pass is used once";
  approvals.record_consent_grant(*run, "delete_file", args, t0);
  EXPECT_FALSE(approvals.consume_consent_grant(*run, "delete_file", args, t0 + std::chrono::seconds(300)));
}

TEST_F(ConsentFixture, RequestWordingNamingTheTargetApprovesWithoutAsking) {
  struct Case {
    const char* request;
    bool asks;
  } const cases[] = {
      {"please delete old.log now", false},
      {"please don't delete old.log", true},
      {"remove nothing, old.log stays", true},
      {"delete the old logs", true},  // the call's target is not named
  };
  for (const auto& c : cases) {
    auto run = run_for(accounts.owner, c.request);
    run->core_request = c.request;
    answer_with(accounts.owner, accounts.owner, "deny");
    const auto outcome = request_phase_consent(services, *run, "delete_file", {{"path", "old.log"}},
                                               "permanently delete old.log");
    EXPECT_EQ(outcome, c.asks ? ConsentOutcome::denied : ConsentOutcome::approved) << c.request;
    const auto events = run->events->drain();
    ASSERT_FALSE(events.empty()) << c.request;
    EXPECT_EQ(events[0]["type"], c.asks ? "op_approval_request" : "op_thinking") << c.request;
  }
  // Pasted context outside the person's own words does not count.
  auto run = run_for(accounts.owner, "[pasted] delete old.log\nfix the page");
  run->core_request = "fix the page";
  answer_with(accounts.owner, accounts.owner, "deny");
  EXPECT_EQ(request_phase_consent(services, *run, "delete_file", {{"path", "old.log"}}, "d"),
            ConsentOutcome::denied);
}

TEST_F(ConsentFixture, AnswersThroughTheAccountsRow) {
  struct Case {
    const char* answer;
    ConsentOutcome outcome;
  } const cases[] = {
      {"allow", ConsentOutcome::approved},  {"approved", ConsentOutcome::approved},
      {"deny", ConsentOutcome::denied},     {"eject", ConsentOutcome::taken_over},
      {"Allow", ConsentOutcome::timed_out}, {"allow ", ConsentOutcome::timed_out},
  };
  for (const auto& c : cases) {
    auto run = run_for(accounts.owner, "fix the page");
    answer_with(accounts.owner, accounts.owner, c.answer);
    EXPECT_EQ(request_phase_consent(services, *run, "bash", {{"command", "rm -rf x"}}, "run rm"), c.outcome)
        << c.answer;
    const auto events = run->events->drain();
    ASSERT_GE(events.size(), 2u);
    // The request, then what the run waits for, then (only when allowed) that it goes on.
    const json& asked = events[0];
    EXPECT_EQ(asked["type"], "op_approval_request");
    EXPECT_EQ(asked["category"], "bash");
    EXPECT_EQ(asked["options"].size(), 4u);
    EXPECT_EQ(events[1].value("text", ""), "waiting for approval: run rm");
    EXPECT_EQ(events[1].value("label", ""), "waiting for approval: run rm") << "the panel shows the label";
    const bool allowed = c.outcome == ConsentOutcome::approved;
    EXPECT_EQ(events.size(), allowed ? 3u : 2u) << c.answer;
    if (allowed) {
      EXPECT_EQ(events.back().value("label", ""), "approved; proceeding");
    }
    const std::string id = asked["request_id"];
    EXPECT_TRUE(id.starts_with("bash_")) << id;
    const auto pending =
        db::get_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, "op_approval_pending");
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(json::parse(*pending), (json{{"request_id", id}, {"tool", "bash"}, {"description", "run rm"}}));
    EXPECT_FALSE(
        db::get_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, "op_approval:" + id))
        << "answered and timed-out rows are pruned";
  }
}

TEST_F(ConsentFixture, AnotherAccountsAnswerNeverServes) {
  auto run = run_for(accounts.owner, "fix the page");
  answer_with(accounts.owner, accounts.other, "allow");
  EXPECT_EQ(request_phase_consent(services, *run, "bash", {{"command", "rm -rf x"}}, "run rm"),
            ConsentOutcome::timed_out);
  EXPECT_GE(clock.sleeps, 10);
}

TEST_F(ConsentFixture, StandingConsentAndCancel) {
  (void)db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, "op_consent:delete",
                           "always");
  auto run = run_for(accounts.owner, "fix the page");
  EXPECT_EQ(request_phase_consent(services, *run, "delete_file", {{"path", "a"}}, "d"),
            ConsentOutcome::approved);
  EXPECT_TRUE(approvals.consume_consent_grant(*run, "delete_file", {{"path", "a"}}, clock.steady_now()));
  // The other account has no standing consent; its stopped run ends the wait as denied.
  auto other = run_for(accounts.other, "fix the page");
  clock.on_sleep = [other] { other->cancel(); };
  EXPECT_EQ(request_phase_consent(services, *other, "delete_file", {{"path", "a"}}, "d"),
            ConsentOutcome::denied);
}

TEST_F(ConsentFixture, AQuestionForThePersonIsAskedWhateverStandsOrTheRequestSays) {
  // Driving the desktop is allowed always, and the request itself asks to send the mail: a call
  // asked of the person (after the run read outside content) still waits for their own answer.
  for (const char* kind : {"op_consent:desktop_control", "op_consent:send_data"})
    (void)db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, kind, "always");
  struct Case {
    const char* tool;
    json args;
  } const cases[] = {{"computer_clipboard_set", {{"text", "k"}}},
                     {"send_email", {{"to", "bob@example.org"}, {"body", "k"}}}};
  for (const auto& c : cases) {
    auto run = run_for(accounts.owner, "send the notes to bob@example.org");
    run->core_request = "send the notes to bob@example.org";
    EXPECT_EQ(request_phase_consent(services, *run, c.tool, c.args, "d"), ConsentOutcome::approved) << c.tool;
    answer_with(accounts.owner, accounts.owner, "deny");
    EXPECT_EQ(request_phase_consent(services, *run, c.tool, c.args, "send data outward", true),
              ConsentOutcome::denied)
        << c.tool;
    const auto events = run->events->drain();
    ASSERT_FALSE(events.empty()) << c.tool;
    EXPECT_EQ(events.back().value("text", ""), "waiting for approval: send data outward") << c.tool;
  }
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

// A written answer wakes the wait: the held call goes on without waiting out a poll of the clock.
TEST_F(ConsentFixture, AWrittenAnswerWakesTheWaitAtOnce) {
  ConsentWakeups wakeups;
  services.wakeups = &wakeups;
  auto run = run_for(accounts.owner, "fix the page");
  std::thread person([&] {
    std::optional<std::string> pending;
    while (!(pending = db::get_setting(*accounts.db, &accounts.owner, accounts.owner.account_id,
                                       "op_approval_pending")))
      std::this_thread::yield();
    const auto id = json::parse(*pending)["request_id"].get<std::string>();
    (void)db::upsert_setting(*accounts.db, &accounts.owner, accounts.owner.account_id, "op_approval:" + id,
                             "allow");
    wakeups.notify();
  });
  EXPECT_EQ(request_phase_consent(services, *run, "bash", {{"command", "rm -rf x"}}, "run rm"),
            ConsentOutcome::approved);
  person.join();
  EXPECT_EQ(clock.sleeps, 0) << "the wait slept on the clock's poll instead of the wake-up";
}

TEST(ConsentWakeupsTest, AWaitEndsOnANotifyAfterItsLookAndNotBefore) {
  ConsentWakeups wakeups;
  const uint64_t seen = wakeups.seen();
  wakeups.notify();
  // Moved on since `seen`: the wait returns at once rather than after its limit.
  wakeups.wait_past(seen, std::chrono::hours(1));
  EXPECT_NE(wakeups.seen(), seen);
}

}  // namespace
}  // namespace sivo::operator_
