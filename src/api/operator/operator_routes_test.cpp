#include <gtest/gtest.h>

#include "api/operator/job_status_view.h"
#include "api/operator/remote_session_routes.h"
#include "api/operator/routes.h"
#include "core/env.h"
#include "core/testing/sleep_hook_clock.h"
#include "core/testing/temp_dir.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"
#include "operator/jobs/operator_jobs.h"
#include "operator/run/run_context.h"
#include "operator/tools/consent_gate.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::api::operator_routes {
namespace {

// The refusal shows the running task on one line, cut to 120 characters, or names the run when
// it has no task text to show.
TEST(RemoteSessionBusyMessage, ShowsTheRunningTaskOnOneLineCutTo120Characters) {
  struct Case {
    std::string task;
    std::string shown;
  } const cases[] = {
      {"fix   the\nlogin  page", "fix the login page"},
      {std::string(125, 'a'), std::string(120, 'a') + "..."},
      {std::string(120, 'b'), std::string(120, 'b')},
      {"", "the current Operator run"},
      {" \n\t ", "the current Operator run"},
  };
  for (const Case& c : cases) {
    const std::string message = remote_session_busy_message(c.task);
    EXPECT_TRUE(message.starts_with("I\u2019m already working on: " + c.shown +
                                    "\n\nI won\u2019t start a second Operator run on top of it"))
        << message;
  }
}

using nlohmann::json;

class OperatorStatusViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    state_ = std::make_shared<server::AppState>(std::move(init));
    ASSERT_EQ(db::get_or_create_user_id(*state_->database, "owner").value_or(0), 1);
  }
  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
};

TEST_F(OperatorStatusViewTest, JobFoundByIdPrefixOrSessionAndOnlyForItsAccount) {
  const uint64_t id =
      operator_::launch_operator_job(*state_, "make a page", "operator", "queued", std::nullopt, 1);
  const json queued = operator_job_status_view(*state_, 1, std::to_string(id)).body;
  EXPECT_EQ(queued["status"], "queued");
  EXPECT_EQ(queued["turns"], 0);
  EXPECT_EQ(queued["iterations"], 0);
  EXPECT_TRUE(queued["result"].is_null());
  EXPECT_EQ(queued["rarerorid_url"], "/rarerorid.html?job=" + std::to_string(id));
  EXPECT_EQ(operator_job_status_view(*state_, 1, "swarm_" + std::to_string(id)).body["job_id"], id);

  operator_::append_job_event(
      *state_, id, "start",
      json{{"type", "op_run_started"}, {"session_id", "sess-9"}, {"conversation_id", 4}}.dump());
  operator_::change_job(*state_, id, [](db::SwarmJob& job) { job.status = "running"; });
  const json running = operator_job_status_view(*state_, 1, "sess-9").body;
  EXPECT_EQ(running["job_id"], id);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["task_id"], "sess-9");
  EXPECT_EQ(running["trace_path"], ".sivora/operator_traces/conversation_4_sess-9.jsonl");
  // A refused tool call's result ("status": "warning") and the turns' traces while it runs: the
  // job is still running, with the turns it took and no finished time.
  for (int turn = 1; turn <= 3; ++turn) {
    operator_::append_job_event(*state_, id, "op_trace", json{{"type", "op_trace"}, {"iter", turn}}.dump());
    operator_::append_job_event(
        *state_, id, "tool_result",
        json{{"type", "tool_result"}, {"tool", "write_file"}, {"result", {{"output", "Error: refusing"}, {"status", "warning"}}}}
            .dump());
  }
  const json working = operator_job_status_view(*state_, 1, std::to_string(id)).body;
  EXPECT_EQ(working["status"], "running") << working;
  EXPECT_TRUE(working["finished_at"].is_null()) << working;
  EXPECT_EQ(working["turns"], 3) << working;
  EXPECT_EQ(working["iterations"], 3) << working;
  EXPECT_TRUE(working["result"].is_null()) << working;
  EXPECT_TRUE(working["last_failure"].is_null()) << "no check has failed yet";
  // The newest failed check is the job's last failure: a run_and_verify result that failed, then a
  // failure an event names; a check that passed is passed over.
  operator_::append_job_event(*state_, id, "tool_result",
                              json{{"type", "tool_result"},
                                   {"tool", "run_and_verify"},
                                   {"status", "FAIL"},
                                   {"detail", "test_page failed"}}
                                  .dump());
  operator_::append_job_event(
      *state_, id, "tool_result",
      json{{"type", "tool_result"}, {"tool", "run_and_verify"}, {"status", "PASS"}, {"detail", "all good"}}
          .dump());
  EXPECT_EQ(operator_job_status_view(*state_, 1, std::to_string(id)).body["last_failure"],
            "test_page failed");
  operator_::append_job_event(
      *state_, id, "op_trace",
      json{{"type", "op_trace"}, {"last_run_and_verify_failure", "lint: 2 errors"}}.dump());
  EXPECT_EQ(operator_job_status_view(*state_, 1, std::to_string(id)).body["last_failure"], "lint: 2 errors");

  operator_::OperatorResult result;
  result.summary = "Wrote index.html";
  result.status = "partial_success";
  result.files_changed = {"/w/index.html"};
  operator_::collect_operator_job_result(*state_, id, result, {});
  const json done = operator_job_status_view(*state_, 1, std::to_string(id)).body;
  EXPECT_EQ(done["status"], "partial_success") << "the run's own word";
  EXPECT_EQ(done["job_status"], "partial");
  EXPECT_EQ(done["files_changed_count"], 1);
  EXPECT_EQ(done["result"]["status"], "partial-success");

  // Another account's token is told the job does not exist.
  const StatusView foreign = operator_job_status_view(*state_, 2, std::to_string(id));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body["status"], "unknown");
  EXPECT_EQ(operator_job_status_view(*state_, 1, "999").status, 404);
}

// The default session running a job fills in what the job's events leave open: the job is found by
// the session's task id, and its status, task id and conversation come from the session until a
// closing event is stored; its result gives the summary, files and turns.
TEST_F(OperatorStatusViewTest, TheDefaultSessionRunningAJobFillsInItsView) {
  const uint64_t id =
      operator_::launch_operator_job(*state_, "make a page", "operator", "queued", std::nullopt, 1);
  EXPECT_EQ(operator_job_status_view(*state_, 1, "t-live").status, 404) << "no session names it yet";
  operator_::operator_jobs(*state_).live.write([&](std::optional<operator_::OperatorRecord>& live) {
    live = operator_::OperatorRecord{
        .job_id = id, .session_id = "t-live", .task = "make a page", .status = "running", .conversation_id = 7};
  });
  const json running = operator_job_status_view(*state_, 1, "t-live").body;
  EXPECT_EQ(running["job_id"], id) << running;
  EXPECT_EQ(running["status"], "running") << "the session's word over the registry's queued";
  EXPECT_EQ(running["job_status"], "queued");
  EXPECT_EQ(running["task_id"], "t-live");
  EXPECT_EQ(running["conversation_id"], 7);
  EXPECT_EQ(running["trace_path"], ".sivora/operator_traces/conversation_7_t-live.jsonl");
  EXPECT_TRUE(running["result"].is_null()) << running;
  EXPECT_EQ(operator_job_status_view(*state_, 2, "t-live").status, 404) << "another account's work";

  operator_::operator_jobs(*state_).live.write([](std::optional<operator_::OperatorRecord>& live) {
    live->status = "done";
    live->outcome = operator_::OperatorResult{
        .summary = "Wrote index.html", .files_changed = {"/w/index.html"}, .iterations = 4, .status = "done"};
  });
  const json ended = operator_job_status_view(*state_, 1, std::to_string(id)).body;
  EXPECT_EQ(ended["status"], "done") << ended;
  EXPECT_EQ(ended["iterations"], 4);
  EXPECT_EQ(ended["files_changed_count"], 1);
  EXPECT_EQ(ended["result"]["summary"], "Wrote index.html") << ended;
}

TEST_F(OperatorStatusViewTest, SessionsAreTheAccountsOwn) {
  operator_::operator_jobs(*state_).book.write([](operator_::SessionBook& book) {
    book.sessions["b"] = operator_::OperatorSessionEntry{.task_id = "t-b", .task = "x", .status = "running"};
    book.sessions["a"] =
        operator_::OperatorSessionEntry{.task_id = "t-a", .task = "y", .status = "running", .account_id = 2};
  });
  EXPECT_EQ(operator_session_status_view(*state_, 1, "").body["session_id"], "b");
  EXPECT_EQ(operator_session_status_view(*state_, 1, "").body["lane_busy"], true);
  EXPECT_EQ(operator_session_status_view(*state_, 2, "").body["session_id"], "a");
  EXPECT_EQ(operator_session_status_view(*state_, 1, "a").status, 404);
  EXPECT_EQ(operator_session_status_view(*state_, 1, "t-b").body["status"], "running");
  EXPECT_EQ(operator_session_status_view(*state_, 3, "").body["status"], "idle");
}

// The lane is busy while any operator job has not ended (a running one as much as a queued one;
// an ending word is matched as stored, so " done" has not ended), and the queue counts the open
// jobs whose word, trimmed and in any case, is "queued".
TEST_F(OperatorStatusViewTest, EveryOpenOperatorJobKeepsTheLaneBusyAndTheQueueCountsQueuedWords) {
  struct Case {
    std::vector<std::string> statuses;
    uint64_t queued;
    bool busy;
  };
  const std::vector<Case> cases = {
      {{}, 0, false},
      {{"done", "cancelled"}, 0, false},
      {{"running"}, 0, true},
      {{" Queued\n", "QUEUED", "done"}, 2, true},
      {{"starting", "failed"}, 0, true},
      {{"Timeout", "COMPLETED"}, 0, false},
      {{" done"}, 0, true},
  };
  for (const Case& c : cases) {
    state_->swarm_jobs.write([](std::map<uint64_t, json>& jobs) { jobs.clear(); });
    for (const std::string& status : c.statuses) {
      const uint64_t id =
          operator_::launch_operator_job(*state_, "make a page", "operator", "queued", std::nullopt, 1);
      operator_::change_job(*state_, id, [&](db::SwarmJob& job) { job.status = status; });
    }
    const json idle = operator_session_status_view(*state_, 1, "").body;
    EXPECT_EQ(idle["status"], "idle") << idle;
    EXPECT_EQ(idle["queued_operator_jobs"], c.queued) << idle;
    EXPECT_EQ(idle["lane_busy"], c.busy) << idle;
  }
}

// The queued-job runner's work is the account's default session: the current work while it runs,
// ahead of a running named session; once it has ended a running named session is current, and
// with none it is still shown as the default session's closing.
TEST_F(OperatorStatusViewTest, TheDefaultWorkIsCurrentWhileItRuns) {
  operator_::operator_jobs(*state_).live.write([](std::optional<operator_::OperatorRecord>& live) {
    live = operator_::OperatorRecord{
        .job_id = 5, .session_id = "t-d", .task = "make a page", .status = "running"};
  });
  operator_::operator_jobs(*state_).book.write([](operator_::SessionBook& book) {
    book.sessions["a"] = operator_::OperatorSessionEntry{.task_id = "t-a", .task = "y", .status = "running"};
  });
  const json running = operator_session_status_view(*state_, 1, "").body;
  EXPECT_EQ(running["session_id"], "default") << running;
  EXPECT_EQ(running["task_id"], "t-d");
  EXPECT_EQ(running["task"], "make a page");
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["lane_busy"], true);
  EXPECT_EQ(operator_session_status_view(*state_, 1, "default").body["task_id"], "t-d");
  EXPECT_EQ(operator_session_status_view(*state_, 2, "default").status, 404) << "another account's work";
  EXPECT_EQ(operator_session_status_view(*state_, 2, "").body["status"], "idle");

  operator_::operator_jobs(*state_).live.write(
      [](std::optional<operator_::OperatorRecord>& live) { live->status = "done"; });
  EXPECT_EQ(operator_session_status_view(*state_, 1, "").body["session_id"], "a");
  operator_::operator_jobs(*state_).book.write(
      [](operator_::SessionBook& book) { book.sessions["a"].status = "cancelled"; });
  const json ended = operator_session_status_view(*state_, 1, "").body;
  EXPECT_EQ(ended["session_id"], "default") << ended;
  EXPECT_EQ(ended["status"], "done");
}

}  // namespace
}  // namespace sivo::api::operator_routes

namespace sivo::api::operator_routes {
namespace {

// A clock whose every poll of the waiting consent gate lets the person answer once.
using AnsweringClock = sivo::testing::SleepHookClock;

TEST(OperatorApprovalRoute, TheAnswerReleasesTheHeldCallOnlyForItsAccount) {
  db::testing::TwoAccountDb accounts;
  MapEnv env{{"SIVO_OPERATOR_APPROVAL_TIMEOUT", "10"}};
  AnsweringClock clock;
  operator_::ToolApprovals approvals;
  operator_::ConsentServices services{*accounts.db, env, clock, approvals};
  const auto answer_as = [&](int64_t answering, std::string decision) {
    clock.on_sleep = [&, answering, decision] {
      const auto pending =
          db::get_setting(*accounts.db, nullptr, accounts.owner.account_id, "op_approval_pending");
      if (!pending) return;
      const std::string id = json::parse(*pending)["request_id"];
      record_operator_approval(*accounts.db, answering, id, decision);
    };
  };
  auto run = operator_::make_run_context(accounts.owner.account_id, "tidy the folder");
  answer_as(accounts.owner.account_id, "allow_once");
  EXPECT_EQ(operator_::request_phase_consent(services, *run, "delete_file", {{"path", "old.log"}}, "delete"),
            operator_::ConsentOutcome::approved);
  // Another account's answer never serves the owner's held call.
  answer_as(accounts.other.account_id, "allow_once");
  EXPECT_EQ(operator_::request_phase_consent(services, *run, "delete_file", {{"path", "old2.log"}}, "delete"),
            operator_::ConsentOutcome::timed_out);

  // allow_always keeps a standing consent of the tool's kind, never for outward kinds.
  EXPECT_EQ(record_operator_approval(*accounts.db, 1, "git_push_17", "allow_always"), "allow");
  EXPECT_EQ(db::get_setting(*accounts.db, nullptr, 1, "op_consent:publish"),
            std::optional<std::string>("always"));
  EXPECT_EQ(record_operator_approval(*accounts.db, 1, "app_control_18", "allow_always"), "allow");
  EXPECT_FALSE(db::get_setting(*accounts.db, nullptr, 1, "op_consent:external_url").has_value());
  EXPECT_EQ(record_operator_approval(*accounts.db, 1, "x", "Allow"), "deny");
}

// "Always allow from now on" given to a held shell command, through the request id the gate
// made, lets the account's later shell commands go on unasked; another account's still ask.
TEST(OperatorApprovalRoute, AlwaysAllowForAHeldShellCommandTakesEffect) {
  db::testing::TwoAccountDb accounts;
  MapEnv env{{"SIVO_OPERATOR_APPROVAL_TIMEOUT", "10"}};
  AnsweringClock clock;
  operator_::ToolApprovals approvals;
  operator_::ConsentServices services{*accounts.db, env, clock, approvals};
  size_t asked = 0;
  clock.on_sleep = [&] {
    const auto pending =
        db::get_setting(*accounts.db, nullptr, accounts.owner.account_id, "op_approval_pending");
    if (!pending || asked > 0) return;
    ++asked;
    record_operator_approval(*accounts.db, accounts.owner.account_id, json::parse(*pending)["request_id"],
                             "allow_always");
  };
  auto run = operator_::make_run_context(accounts.owner.account_id, "tidy the folder");
  EXPECT_EQ(operator_::request_phase_consent(services, *run, "bash", {{"command", "rm -rf build"}}, "rm"),
            operator_::ConsentOutcome::approved);
  ASSERT_EQ(asked, 1u);
  EXPECT_EQ(db::get_setting(*accounts.db, nullptr, accounts.owner.account_id, "op_consent:bash"),
            std::optional<std::string>("always"));
  (void)db::upsert_setting(*accounts.db, nullptr, accounts.owner.account_id, "op_approval_pending", "{}");
  const auto next = operator_::make_run_context(accounts.owner.account_id, "tidy again");
  EXPECT_EQ(operator_::request_phase_consent(services, *next, "bash", {{"command", "rm -rf dist"}}, "rm"),
            operator_::ConsentOutcome::approved);
  EXPECT_EQ(db::get_setting(*accounts.db, nullptr, accounts.owner.account_id, "op_approval_pending"),
            std::optional<std::string>("{}"))
      << "the later command was not asked about";
  const auto theirs = operator_::make_run_context(accounts.other.account_id, "tidy");
  EXPECT_EQ(operator_::request_phase_consent(services, *theirs, "bash", {{"command", "rm -rf dist"}}, "rm"),
            operator_::ConsentOutcome::timed_out);
}

}  // namespace
}  // namespace sivo::api::operator_routes
