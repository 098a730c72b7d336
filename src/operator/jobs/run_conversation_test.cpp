#include "operator/jobs/run_conversation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/users.h"
#include "operator/testing/case_rows.h"
#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(OperatorTaskTitle, OpenersSeparatorsAndLength) {
  testing::Row<std::string, std::string> cases[] = {
      {"  please can you build me a tic tac toe game  ", "Build me a tic tac toe game"},
      {"Fix: the login page", "Fix: the login page"},
      {"Refactor the parser: split the lexer", "Refactor the parser"},
      {"", "Operator task"},
      {"   ", "Operator task"},
      {"\u00e9t\u00e9 plans for the garden", "\u00c9t\u00e9 plans for the garden"},
  };
  testing::expect_rows(cases, [](const std::string& task) { return derive_operator_task_title(task); });

  std::string long_task;
  for (int i = 0; i < 70; ++i) long_task += "abcde ";
  const std::string title = derive_operator_task_title(long_task);
  EXPECT_TRUE(title.ends_with("\u2026"));
  EXPECT_EQ(title, std::string("Abcde abcde abcde abcde abcde abcde abcde abcde abcde abcde") + "\u2026");
}

class RunConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::AppStateInit init;
    init.database = server::testing::open_db(dir_.file("sivora.db"));
    init.device_id = "device-1";
    state_ = std::make_shared<server::AppState>(std::move(init));
    ASSERT_EQ(db::get_or_create_user_id(*state_->database, "owner").value_or(0), 1);
  }
  sivo::testing::TempDir dir_;
  std::shared_ptr<server::AppState> state_;
};

TEST_F(RunConversationTest, ConversationSessionAndStartEventWithTheKeyMasked) {
  const std::string task = "deploy with key sk-ABCDEFghijklmnop1234567890QRST please";
  const int64_t conversation = create_operator_run_conversation(*state_, 1, task, " s-1 ", "operator_job", 7);
  ASSERT_GE(conversation, 1);
  Result<json> events = db::get_operator_events(*state_->database, conversation, "s-1");
  ASSERT_TRUE(events.has_value());
  ASSERT_EQ(events->size(), 1u);
  const json& payload = (*events)[0]["payload"];
  EXPECT_EQ(payload["type"], "op_run_started");
  EXPECT_EQ(payload["job_id"], 7);
  EXPECT_EQ(payload["source"], "operator_job");
  EXPECT_EQ(payload["device_id"], "device-1");
  EXPECT_EQ(payload["conversation_mode"], "shared_existing_or_created");
  EXPECT_EQ(payload["full_task"].get<std::string>().find("ABCDEFghijklmnop"), std::string::npos);
  EXPECT_EQ(payload["title"].get<std::string>().find("ABCDEFghijklmnop"), std::string::npos);
  // The session row holds the whole task, masked; the short title is the start event's.
  const std::string row = db::find_operator_run_name(*state_->database, "s-1").value_or("");
  EXPECT_EQ(row, payload["full_task"]);
  EXPECT_TRUE(row.starts_with("deploy with key ") && row.ends_with(" please")) << row;
}

TEST_F(RunConversationTest, BlankSessionRecordsNothing) {
  EXPECT_EQ(record_observable_run_start(*state_, 5, "task", "   ", "operator_job", std::nullopt), 0);
  EXPECT_EQ(record_observable_run_start(*state_, 0, "task", "s", "operator_job", std::nullopt), 0);
}

}  // namespace
}  // namespace sivo::operator_
