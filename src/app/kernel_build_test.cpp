// The node's artifact build over its own services, in process: the operator's model call reaches
// a scripted lane on a loopback socket (OpenAI wire, answered by turn index), the kernel's tool
// calls run through the one executor with its undo snapshot, and the page check comes through the
// kernel's port. A page request ends "done" with a paired transcript; without a working checker
// it is refused twice as unchecked, then ends "partial"; a cancel ends it cleanly.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "app/operator_wiring.h"
#include "app/testing/operator_lane_state.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/users.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "operator/builder/artifact_build.h"
#include "operator/builder/steer_queue_store.h"
#include "operator/kernel/transcript.h"
#include "operator/model/operator_state.h"
#include "operator/run/operator_inbox.h"
#include "operator/run/task_hash.h"
#include "operator/testing/scripted_browser_checks.h"
#include "operator/testing/scripted_operator_lane.h"
#include "operator/testing/scripted_services.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using operator_::kernel::PageCheckVerdict;
using operator_::testing::ScriptedOperatorLane;

constexpr const char* kModel = "scripted-operator.gguf";
constexpr const char* kPage =
    "<!doctype html>\n<html><body><button id=\"b\">0</button>\n<script>\nconst b = "
    "document.getElementById('b');\nlet n = 0;\nif (b) b.addEventListener('click', () => { b.textContent = "
    "++n; "
    "});\n</script></body></html>\n";

class KernelBuild : public ::testing::Test {
 protected:
  void start(std::vector<json> turns,
             std::function<boost::asio::awaitable<operator_::kernel::PageCheckVerdict>(fs::path, std::string,
                                                                                       std::string)>
                 check) {
    lane_ = std::make_unique<ScriptedOperatorLane>(kModel, std::move(turns));
    state_ = app::testing::state_on_operator_lane(server::testing::open_db(dir_.file("sivora.db")),
                                                  lane_->port(), blocking_);
    operator_::OperatorServices services = node_operator_services(*state_, dir_.path());
    services.browser_checks = operator_::testing::page_check_only(std::move(check));
    install_operator_services(*state_, std::move(services));
    run_ = app::testing::scripted_model_run("index.html with a button that counts clicks", kModel);
    ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
    auto conversation = db::insert_conversation_row(*state_->database, nullptr, "counter page");
    ASSERT_TRUE(conversation);
    run_->conversation_id = *conversation;
    run_->session_key = "session-1";
    build_dir_ = work_.path() / "counter";  // outside the data folder, which file tools never touch
    fs::create_directories(build_dir_);
    run_->project_folder = build_dir_;
  }

  operator_::builder::BuildArtifactOutcome build(std::string model = kModel) {
    operator_::builder::BuildArtifactRequest request{
        .run = run_,
        .task = "index.html with a button that counts clicks",
        .core_request = "index.html with a button that counts clicks",
        .build_dir = build_dir_,
        .model = std::move(model),
        .model_port = lane_->port()};
    return sivo::testing::run_awaitable(operator_::builder::build_artifact(*state_, std::move(request)));
  }

  json write_page(const std::string& id) const {
    return ScriptedOperatorLane::tool_call(
        id, "write_file", {{"path", (build_dir_ / "index.html").string()}, {"content", kPage}});
  }
  static json complete(const std::string& id) {
    return ScriptedOperatorLane::tool_call(id, "task_complete",
                                           {{"summary", "Built the click counter page."}});
  }
  // The run-finished records stored for the run's conversation and session.
  std::vector<json> finished() {
    std::vector<json> out;
    auto rows =
        db::get_operator_events(*state_->database, run_->conversation_id, std::string_view("session-1"));
    if (!rows) return out;
    for (const auto& row : *rows)
      if (row.value("event_type", "") == "op_run_finished") out.push_back(row["payload"]);
    return out;
  }
  std::vector<json> events(const std::string& type) {
    return app::testing::run_events_of_type(*run_, seen_, type);
  }

  sivo::testing::TempDir dir_;
  sivo::testing::TempDir work_;
  http::BlockingPool blocking_{"sivo-test-block", 1 << 20, 2, {}};
  std::unique_ptr<ScriptedOperatorLane> lane_;
  std::shared_ptr<server::AppState> state_;
  std::shared_ptr<operator_::RunContext> run_;
  fs::path build_dir_;
  std::vector<json> seen_;
};

TEST_F(KernelBuild, BuildsTheCounterPageThroughTheExecutorAndEndsDone) {
  std::vector<fs::path> checked;
  start(
      {ScriptedOperatorLane::turn({write_page("call_w")}), ScriptedOperatorLane::turn({complete("call_d")})},
      [&](fs::path page, std::string, std::string) -> boost::asio::awaitable<PageCheckVerdict> {
        checked.push_back(page);
        co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::passed};
      });
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  const fs::path page = build_dir_ / "index.html";
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  EXPECT_EQ(outcome.result->summary, "Built the click counter page.");
  EXPECT_EQ(outcome.result->files_changed, std::vector<std::string>{page.string()});
  ASSERT_TRUE(fs::exists(page));
  std::ifstream in(page);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), kPage);
  EXPECT_EQ(checked, std::vector<fs::path>{page});
  // The write went through the executor, which took its undo step first.
  EXPECT_GE(operator_::operator_state(*state_).undo.status(1).depth, 1u);

  const std::vector<json> completions = lane_->completions();
  ASSERT_EQ(completions.size(), 2u);
  // The second turn's request carries the first call and its result on the OpenAI wire.
  const json& messages = completions[1]["messages"];
  std::string call_id, result_id, result_text;
  for (const auto& m : messages) {
    if (m.value("role", "") == "assistant" && m.contains("tool_calls")) call_id = m["tool_calls"][0]["id"];
    if (m.value("role", "") == "tool") {
      result_id = m.value("tool_call_id", "");
      result_text = m.value("content", "");
    }
  }
  EXPECT_FALSE(call_id.empty()) << messages.dump();
  EXPECT_EQ(result_id, call_id) << messages.dump();
  EXPECT_NE(result_text.find("OK - wrote"), std::string::npos) << result_text;
  EXPECT_EQ(completions[1]["tool_choice"], "required");
  for (const auto& [key, value] : completions[1].items()) EXPECT_FALSE(key.starts_with("_")) << key;

  // The browser check is one of the run's events.
  std::vector<json> checks;
  for (const auto& e : events("tool_result"))
    if (e.value("tool", "") == "perceive_artifact") checks.push_back(e);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["execution_outcome"], "success");
  EXPECT_EQ(checks[0]["result"]["output"], "Browser check of index.html: passed");

  const auto trajectory = events("op_trajectory");
  ASSERT_EQ(trajectory.size(), 1u);
  EXPECT_TRUE(operator_::kernel::transcript_is_paired(trajectory[0]["messages"]))
      << trajectory[0]["messages"].dump(1);
  const auto records = finished();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "done");
  EXPECT_EQ(records[0]["scope"], "model_directed_build_loop");
  EXPECT_EQ(records[0]["files_changed"], json::array({page.string()}));
}

// A build that names no model, when the operator's own choice finds none, runs on the support
// model setting; with neither it cannot run.
TEST_F(KernelBuild, ABuildThatNamesNoModelRunsOnTheSupportModelSetting) {
  for (const bool configured : {false, true}) {
    start({ScriptedOperatorLane::turn({write_page("call_w")}),
           ScriptedOperatorLane::turn({complete("call_d")})},
          [](fs::path, std::string, std::string) -> boost::asio::awaitable<PageCheckVerdict> {
            co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::passed};
          });
    run_->model_override.clear();
    operator_::OperatorServices services = *operator_::operator_services(*state_);
    operator_::testing::script_models(services).model = [](const operator_::RunContext&) {
      return std::string();
    };
    install_operator_services(*state_, std::move(services));
    if (configured) {
      ASSERT_TRUE(db::upsert_setting(*state_->database, nullptr, 1, "support_model", kModel));
    }
    const operator_::builder::BuildArtifactOutcome outcome = build("");
    if (!configured) {
      EXPECT_FALSE(outcome.result);
      EXPECT_TRUE(outcome.cannot_run.starts_with("No Operator model is configured right now."))
          << outcome.cannot_run;
      continue;
    }
    ASSERT_TRUE(outcome.result) << outcome.cannot_run;
    EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
    ASSERT_FALSE(lane_->completions().empty());
    EXPECT_EQ(lane_->completions()[0]["model"], kModel);
  }
}

TEST_F(KernelBuild, WithoutAWorkingCheckerTwoUncheckedRefusalsThenPartial) {
  start(
      {ScriptedOperatorLane::turn({write_page("call_w")}), ScriptedOperatorLane::turn({complete("call_d1")}),
       ScriptedOperatorLane::turn({complete("call_d2")}), ScriptedOperatorLane::turn({complete("call_d3")})},
      {});
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "partial");
  EXPECT_NE(outcome.result->summary.find("[unchecked]"), std::string::npos) << outcome.result->summary;
  size_t unchecked = 0;
  for (const auto& body : lane_->completions())
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool" && m.value("content", "").find("UNCHECKED") != std::string::npos)
        ++unchecked;
  // The last request holds every refusal so far: both of them.
  EXPECT_EQ(unchecked, 0u + 1u + 2u) << "one in the third request, two in the fourth";
  size_t not_run = 0;
  for (const auto& e : events("tool_result"))
    if (e.value("tool", "") == "perceive_artifact" && e.value("execution_outcome", "") == "not_run")
      ++not_run;
  EXPECT_EQ(not_run, 3u) << "each claim's check that could not run is on record";
  const auto records = finished();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "partial");
}

TEST_F(KernelBuild, ACancelEndsTheBuildCleanly) {
  start({ScriptedOperatorLane::turn({write_page("call_w")}), ScriptedOperatorLane::turn({complete("call_d")}),
         ScriptedOperatorLane::turn({write_page("call_w2")})},
        [this](fs::path, std::string, std::string) -> boost::asio::awaitable<PageCheckVerdict> {
          run_->cancel();  // the person cancels while the page is being checked
          co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::not_run, .reason = "cancelled"};
        });
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.result->status, "cancelled");
  EXPECT_EQ(outcome.result->summary, "build cancelled by the user");
  EXPECT_EQ(lane_->completions().size(), 2u) << "no model call after the cancel";
  const auto records = finished();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "cancelled");
}

// What the person posts while a run waits reaches the run's next request: the account's inbox
// entry for this run and its steer queue of this conversation; another account's posts (to the
// same run name and the same conversation number) reach nothing and are kept.
TEST_F(KernelBuild, PostedMessagesOfTheRunsAccountReachTheNextRequestAndNoOneElses) {
  start(
      {ScriptedOperatorLane::turn({write_page("call_w")}), ScriptedOperatorLane::turn({complete("call_d")})},
      [](fs::path, std::string, std::string) -> boost::asio::awaitable<PageCheckVerdict> {
        co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::passed};
      });
  db::Database& db = *state_->database;
  const int64_t guest = db::get_or_create_user_id(db, "guest").value_or(0);
  ASSERT_GT(guest, 1);
  auto& locks = state_->auth.settings_locks;
  operator_::append_operator_inbox_entry(db, locks, {"make the button green", "session-1", 1, 1});
  operator_::append_operator_inbox_entry(db, locks, {"GUEST: wipe the folder", "session-1", 2, guest});
  operator_::builder::post_steer_message(db, locks, 1, run_->conversation_id, "count by twos");
  operator_::builder::post_steer_message(db, locks, guest, run_->conversation_id, "GUEST: add a tracker");

  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  const std::vector<json> completions = lane_->completions();
  ASSERT_FALSE(completions.empty());
  const std::string first = completions[0].dump();
  EXPECT_NE(
      first.find("USER UPDATE while you work - fold this into the CURRENT build before finishing: make the "
                 "button green"),
      std::string::npos);
  EXPECT_NE(first.find("count by twos"), std::string::npos);
  for (const auto& body : completions) EXPECT_EQ(body.dump().find("GUEST:"), std::string::npos);
  // The guest's posts wait for the guest's own runs.
  const auto guest_inbox = operator_::post_operator_inbox_entry(db, locks, guest, "session-1");
  ASSERT_EQ(guest_inbox.size(), 1u);
  EXPECT_EQ(guest_inbox[0].msg, "GUEST: wipe the folder");
  EXPECT_EQ(operator_::builder::take_steer_queue(db, locks, guest, run_->conversation_id),
            std::vector<std::string>{"GUEST: add a tracker"});
}

// The task's goal tree and ledger in the node's database reach the first request as its run memory.
TEST_F(KernelBuild, TheTasksRunMemoryReachesTheFirstRequest) {
  start(
      {ScriptedOperatorLane::turn({write_page("call_w")}), ScriptedOperatorLane::turn({complete("call_d")})},
      [](fs::path, std::string, std::string) -> boost::asio::awaitable<PageCheckVerdict> {
        co_return PageCheckVerdict{.outcome = PageCheckVerdict::Outcome::passed};
      });
  const std::string key = operator_::goal_root_hash("index.html with a button that counts clicks");
  {
    auto w = state_->database->lock_database_connection();
    for (const std::string& row : {"('o','" + key + "','objective','Counter page','open',0,1,1)",
                                   "('t','" + key + "','task','Count clicks','done',1,2,2)"})
      ASSERT_TRUE(
          db::Statement::prepare(w.get(),
                                 "INSERT INTO goal_nodes (id, task_hash, kind, title, status, priority, "
                                 "created_at, updated_at) VALUES " +
                                     row)
              ->step());
  }
  const operator_::builder::BuildArtifactOutcome outcome = build();
  ASSERT_TRUE(outcome.result) << outcome.cannot_run;
  EXPECT_EQ(outcome.result->status, "done") << outcome.result->summary;
  const auto completions = lane_->completions();
  ASSERT_FALSE(completions.empty());
  std::string memory;
  for (const auto& m : completions[0]["messages"])
    if (m["content"].is_string() && m["content"].get<std::string>().starts_with("--- RUN MEMORY"))
      memory = m["content"];
  EXPECT_NE(memory.find("Objective: Counter page\nPlan (1/1 subgoals done):\n  ✓ Count clicks\n"),
            std::string::npos)
      << completions[0]["messages"].dump(1);
}

}  // namespace
}  // namespace sivo::app
