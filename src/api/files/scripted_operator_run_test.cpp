// An operator run driven end to end in process: a scripted stand-in operator lane (OpenAI wire,
// real loopback socket) answers by turn index with native tool calls; each reply comes through the
// operator model call of the node's state and each call through the tool executor with the state's
// services. It reads, writes, edits, patches and deletes files of a temporary project; the delete is
// approved through the account's settings row (another account's answer does not serve it); the
// undo route restores the newest step for its own account only; and a cancel in mid-run leaves the
// next call not run and ends the next model call.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <variant>

#include "api/files/routes.h"
#include "core/log.h"
#include "core/testing/run_awaitable.h"
#include "core/testing/temp_dir.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "http/blocking_pool.h"
#include "lanes/lane_runtime_state.h"
#include "operator/model/app_operator_call.h"
#include "operator/model/operator_state.h"
#include "operator/testing/scripted_operator_lane.h"
#include "server/app_state.h"
#include "server/auth/token_issue.h"
#include "server/route_table.h"
#include "server/testing/server_fixtures.h"
#include "tools/tool_arguments.h"

namespace sivo::api::files {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using operator_::testing::ScriptedOperatorLane;
using namespace std::chrono_literals;

constexpr const char* kScriptModel = "scripted-operator.gguf";
constexpr const char* kRunSecret = "scripted-run-signing-secret-0123456789";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole script: turn 0 reads and writes, turn 1 edits and patches, turn 2 deletes (which
// asks the person), turn 3 writes two files (the run is stopped after the first), turn 4 ends.
std::vector<json> scripted_turns() {
  const auto call = &ScriptedOperatorLane::tool_call;
  return {
      ScriptedOperatorLane::turn({call("c1", "read_file", {{"path", "notes.txt"}}),
                                  call("c2", "write_file", {{"path", "out/summary.md"}, {"content", "# Summary\n"}})}),
      ScriptedOperatorLane::turn(
          {call("c3", "str_replace", {{"path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "gamma"}}),
           call("c4", "apply_patch",
                {{"path", "page.js"}, {"patch", "@@ -1,2 +1,2 @@\n function one() {}\n-function two() {}\n+function two() { return 2; }\n"}})}),
      ScriptedOperatorLane::turn({call("c5", "delete_file", {{"path", "old.log"}})}),
      ScriptedOperatorLane::turn({call("c6", "write_file", {{"path", "first.txt"}, {"content", "first\n"}}),
                                  call("c7", "write_file", {{"path", "second.txt"}, {"content", "second\n"}})}),
  };
}

class ScriptedOperatorRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The project lies beside the data folder: file tools never touch the data folder itself.
    project_ = project_dir_.path() / "project";
    fs::create_directories(project_);
    std::ofstream(project_ / "notes.txt") << "alpha beta\n";
    std::ofstream(project_ / "page.js") << "function one() {}\nfunction two() {}\n";
    std::ofstream(project_ / "old.log") << "old\n";

    server::AppStateInit init;
    init.device_id = "dev-1";
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    init.jwt_secret = kRunSecret;
    init.local_key = std::string(server::testing::kOwnerTestKey);
    init.lanes = std::make_shared<lanes::LaneRuntimeState>(lanes::LanePorts{.main = 0, .operator_lane = lane_.port()});
    state_ = std::make_shared<server::AppState>(std::move(init));
    state_->blocking_pool = &blocking_;
    server::Router router;
    // The node has no workspace roots here: the undo route may restore into the run's project only
    // while the run lives, which its tool calls make known to the operator state.
    operator_::OperatorState& op = operator_::operator_state(*state_);
    server::add_routes(router, routes(FilesDeps{&op.undo, {}, "/nonexistent-home", &state_->blocking_pool,
                                                &op.live_run_roots, state_->database.get()}));
    server_ = std::make_unique<server::testing::TestServer>(std::move(router), state_);

    run_ = operator_::make_run_context(1, "tidy the notes and the page");
    run_->core_request = run_->request;
    run_->project_folder = project_;
    run_->model_override = kScriptModel;
    run_->events = std::make_shared<operator_::RunEventSender>();
  }

  void TearDown() override {
    if (answerer_.joinable()) answerer_.join();
  }

  // One model turn: the reply's assistant message, or the call's error text.
  std::variant<json, std::string> model_turn() {
    const json body = {{"model", kScriptModel}, {"messages", messages_}, {"max_tokens", 512}};
    auto reply = operator_::call_operator_model_for_run(*state_, env_, SystemClock::instance(), run_, body);
    if (!reply) return reply.error().message;
    if (reply->contains("message")) return (*reply)["message"];
    return (*reply)["choices"][0]["message"];
  }

  std::string run_tool(const json& native) {
    const std::string text = native["function"]["arguments"];
    const json args = tools::parse_tool_arguments_text(text).value_or(json::object());
    operator_::ToolCall call{native["function"]["name"], args};
    auto awaited = operator_::await_operator_tool_call(*state_, env_, SystemClock::instance(), run_, std::move(call));
    return sivo::testing::run_awaitable(std::move(awaited));
  }

  // The person answers the pending approval: first from another account (which must not serve),
  // then, after a poll has passed, from the run's own account.
  void answer_pending_approval(int64_t other_account) {
    answerer_ = std::thread([this, other_account] {
      db::Database& db = *state_->database;
      std::optional<std::string> pending;
      for (int i = 0; i < 200 && !pending; ++i) {
        pending = db::get_setting(db, nullptr, 1, "op_approval_pending");
        if (!pending) std::this_thread::sleep_for(50ms);
      }
      if (!pending) return;
      const std::string id = json::parse(*pending)["request_id"];
      (void)db::upsert_setting(db, nullptr, other_account, "op_approval:" + id, "allow");
      std::this_thread::sleep_for(2500ms);
      owner_answered_ = std::chrono::steady_clock::now();
      (void)db::upsert_setting(db, nullptr, 1, "op_approval:" + id, "allow");
    });
  }

  sivo::testing::TempDir dir_;
  sivo::testing::TempDir project_dir_;
  fs::path project_;
  ScriptedOperatorLane lane_{kScriptModel, scripted_turns()};
  http::BlockingPool blocking_{"sivo-test-block", 1 << 20, 2, {}};
  std::shared_ptr<server::AppState> state_;
  std::unique_ptr<server::testing::TestServer> server_;
  std::shared_ptr<operator_::RunContext> run_;
  MapEnv env_{{"SIVO_OPERATOR_APPROVAL_TIMEOUT", "30"}, {"SIVO_REASONING", "off"}};
  json messages_ = json::array({{{"role", "system"}, {"content", "You are the operator."}},
                                {{"role", "user"}, {"content", "tidy the notes and the page"}}});
  std::thread answerer_;
  std::chrono::steady_clock::time_point owner_answered_;
};

TEST_F(ScriptedOperatorRun, ToolsRunThroughTheModelCallTheExecutorConsentUndoAndCancel) {
  log::Capture capture;
  // Kim is a sub-account of this device: the owner's row (id 1) and hers exist before a token
  // names her.
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "owner"));
  ASSERT_TRUE(db::get_or_create_user_id(*state_->database, "kim"));
  const std::string kim_token = server::auth::issue_device_grant_token(
      *state_->database, nullptr, kRunSecret, {"kim", "", "app", "signed in"}, unix_seconds(SystemClock::instance().system_now()));
  ASSERT_FALSE(kim_token.empty());
  const int64_t kim = db::testing::query_int(*state_->database, "SELECT id FROM users WHERE username = 'kim'");
  ASSERT_GT(kim, 1);

  std::vector<std::string> results;
  std::optional<std::string> ended_with;
  for (int turn = 0; turn < 6 && !ended_with; ++turn) {
    auto reply = model_turn();
    if (auto* error = std::get_if<std::string>(&reply)) {
      ended_with = *error;
      break;
    }
    const json message = std::get<json>(reply);
    if (!message.contains("tool_calls")) break;
    messages_.push_back(message);
    for (const auto& native : message["tool_calls"]) {
      if (native["function"]["name"] == "delete_file") answer_pending_approval(kim);
      results.push_back(run_tool(native));
      if (native["function"]["name"] == "delete_file") {
        EXPECT_GT(std::chrono::steady_clock::now(), owner_answered_) << "only the run's own account approves";
      }
      // The person stops the run as soon as the first of the last turn's files is written.
      if (native["id"] == "c6") run_->cancel();
      messages_.push_back({{"role", "tool"}, {"tool_call_id", native["id"]}, {"content", results.back()}});
    }
  }

  ASSERT_EQ(results.size(), 7u);
  EXPECT_NE(results[0].find("alpha beta"), std::string::npos) << results[0];
  EXPECT_TRUE(results[0].starts_with("PROJECT REMAP: notes.txt -> ")) << results[0];
  EXPECT_NE(results[1].find("OK - wrote 10 bytes"), std::string::npos) << results[1];
  EXPECT_EQ(read_text(project_ / "out" / "summary.md"), "# Summary\n");
  EXPECT_EQ(read_text(project_ / "notes.txt"), "gamma beta\n") << results[2];
  EXPECT_EQ(read_text(project_ / "page.js"), "function one() {}\nfunction two() { return 2; }\n") << results[3];
  EXPECT_FALSE(fs::exists(project_ / "old.log")) << results[4];
  EXPECT_EQ(read_text(project_ / "first.txt"), "first\n") << results[5];
  EXPECT_TRUE(results[6].find("NOT RUN") != std::string::npos) << results[6];
  EXPECT_FALSE(fs::exists(project_ / "second.txt"));
  ASSERT_TRUE(ended_with);
  EXPECT_EQ(*ended_with, "build cancelled by the user");

  // The lane saw every tool result fed back as a native tool message.
  const auto seen = lane_.completions();
  ASSERT_GE(seen.size(), 4u);
  size_t tool_messages = 0;
  for (const auto& m : seen[3]["messages"])
    if (m.value("role", "") == "tool") ++tool_messages;
  EXPECT_EQ(tool_messages, 5u);

  // Undo: the owner's newest step is the last write; another account finds nothing to undo.
  http::Headers as_kim;
  as_kim.add("Authorization", "Bearer " + kim_token);
  auto reply = server_->send("POST", "/api/undo", as_kim);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body), (json{{"ok", false}, {"error", "Nothing to undo"}}));
  reply = server_->send("POST", "/api/undo");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body)["ok"], true) << reply.body;
  EXPECT_FALSE(fs::exists(project_ / "first.txt")) << "a new file's undo removes it";
  reply = server_->send("POST", "/api/undo");
  EXPECT_EQ(json::parse(reply.body)["ok"], true) << reply.body;
  EXPECT_EQ(read_text(project_ / "old.log"), "old\n") << "the delete is undone";

  // Once the run is over its project is no place to restore into: the edits stay as they are.
  run_.reset();
  reply = server_->send("POST", "/api/undo");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(json::parse(reply.body), (json{{"ok", true}, {"restored", json::array()}}));
  EXPECT_EQ(read_text(project_ / "page.js"), "function one() {}\nfunction two() { return 2; }\n");

  // Every snapshot the tools took and every undo that moved a step left its audit row. The first
  // write made its folder too, so it had nothing to capture (a path whose folder is missing is not
  // taken).
  auto guard = state_->database->lock_database_connection();
  EXPECT_EQ(db::testing::query_column(guard.get(),
                                      "SELECT agent_id || ' ' || tool_name || ' ' || args_summary FROM audit_log "
                                      "WHERE tool_name IN ('undo_snapshot', 'undo') ORDER BY id"),
            (std::vector<std::string>{"operator undo_snapshot 1 files", "operator undo_snapshot 1 files",
                                      "operator undo_snapshot 1 files", "operator undo_snapshot 1 files",
                                      "system undo 1 files", "system undo 1 files", "system undo 0 files"}));
}

}  // namespace
}  // namespace sivo::api::files
