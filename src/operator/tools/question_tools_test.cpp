#include "operator/tools/question_tools.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/testing/db_fixtures.h"
#include "server/app_event_channel.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

struct AskUserFixture : ::testing::Test {
  db::testing::TwoAccountDb accounts;
  server::AppEventSender events = server::AppEventSender::create();
  server::AppEventReceiver receiver = events.subscribe();
  std::shared_ptr<RunContext> run = make_run_context(accounts.owner.account_id, "build a page");
  QuestionToolServices services{accounts.db.get(), &events};

  std::string last_message(int64_t conversation) {
    const auto rows = db::recent_messages(*accounts.db, conversation, 1).value();
    return rows.empty() ? std::string() : rows[0].value("content", "");
  }
};

TEST_F(AskUserFixture, PostsIntoTheRunsConversationWithChoices) {
  const int64_t conversation = db::insert_conversation_row(*accounts.db, &accounts.owner, "chat").value();
  run->conversation_id = conversation;
  const json args = {{"question", "  Which \"colour\"\nfor the header?  "},
                     {"options", json::array({"red", "", "blue", 7, std::string(81, 'x')})}};
  const std::string out = run_ask_user(args, run.get(), services);
  EXPECT_TRUE(
      out.starts_with("{\"status\":\"asked_user\",\"question\":\"Which \\\"colour\\\"\\nfor the header?\"}\n"
                      "The question is now in front of the user in chat."))
      << out;
  const std::string message = last_message(conversation);
  EXPECT_TRUE(message.starts_with("Which \"colour\"\nfor the header?\n\n```sivo-widget\n")) << message;
  const auto widget_start = message.find("{");
  const json widget = json::parse(message.substr(widget_start, message.rfind("}") - widget_start + 1));
  EXPECT_EQ(widget, json::parse(R"({"kind":"choices","title":"Tap the one you want",
                                    "options":[{"label":"red"},{"label":"blue"}]})"));
  const auto event = receiver.try_recv();
  ASSERT_EQ(event.status, server::AppEventReceived::Status::event);
  EXPECT_EQ(event.event["type"], "operator_question");
  EXPECT_EQ(event.event["conversation_id"], conversation);
  EXPECT_EQ(run->asked_questions.snapshot(), std::vector<std::string>{"Which \"colour\"\nfor the header?"});
  EXPECT_EQ(run->unanswered_questions.snapshot(), run->asked_questions.snapshot());

  // A single option is a plain question; seven keep the first six.
  run_ask_user({{"question", "Sure?"}, {"options", json::array({"yes"})}}, run.get(), services);
  EXPECT_EQ(last_message(conversation), "Sure?");
  run_ask_user({{"question", "Pick"}, {"options", json::array({"a", "b", "c", "d", "e", "f", "g"})}},
               run.get(), services);
  EXPECT_NE(last_message(conversation).find("\"f\""), std::string::npos);
  EXPECT_EQ(last_message(conversation).find("\"g\""), std::string::npos);
  // The widget as the chat shows it: two-space indentation, its kind, title and options in turn.
  run_ask_user({{"question", "Tea?"}, {"options", json::array({"yes", "no"})}}, run.get(), services);
  EXPECT_EQ(last_message(conversation),
            "Tea?\n\n```sivo-widget\n{\n  \"kind\": \"choices\",\n  \"title\": \"Tap the one you want\",\n"
            "  \"options\": [\n    {\n      \"label\": \"yes\"\n    },\n    {\n      \"label\": \"no\"\n    "
            "}\n  ]\n}\n```");
}

TEST_F(AskUserFixture, WithoutAnOwnConversationNothingIsPosted) {
  EXPECT_EQ(run_ask_user({{"question", ""}}, run.get(), services), "Error: question is required");
  const std::string pending = run_ask_user({{"question", "Ok?"}}, run.get(), services);
  EXPECT_TRUE(pending.starts_with(
      "{\"status\":\"pending_user_response\",\"question\":\"Ok?\"}\nNo chat is connected"));
  // Another account's conversation is never written into.
  const int64_t foreign = db::insert_conversation_row(*accounts.db, &accounts.other, "theirs").value();
  run->conversation_id = foreign;
  EXPECT_TRUE(run_ask_user({{"question", "Ok?"}}, run.get(), services)
                  .starts_with("{\"status\":\"pending_user_response\""));
  EXPECT_EQ(last_message(foreign), "");
  EXPECT_EQ(receiver.try_recv().status, server::AppEventReceived::Status::empty);
  // Every question stays open on the run the entry started, once, whichever scope asked it.
  run->started_by_entry = true;
  const auto scope = child_context(run, "");
  (void)run_ask_user({{"question", "Tabs or spaces?"}}, scope.get(), services);
  (void)run_ask_user({{"question", " Ok? "}}, scope.get(), services);
  EXPECT_TRUE(scope->unanswered_questions.snapshot().empty());
  EXPECT_EQ(run->unanswered_questions.snapshot(), (std::vector<std::string>{"Ok?", "Tabs or spaces?"}));
}

TEST(SnipAndToolSearch, DirectivesAndSearches) {
  EXPECT_EQ(run_snip_history({{"keep_last", 3}}), "{\"action\":\"snip_history\",\"keep_last\":3}");
  EXPECT_EQ(run_snip_history({{"keep_last", "3"}}), "{\"action\":\"snip_history\",\"keep_last\":6}");
  EXPECT_EQ(run_snip_history(json::object()), "{\"action\":\"snip_history\",\"keep_last\":6}");

  EXPECT_EQ(run_tool_search({{"query", ""}}), "Error: query is required");
  EXPECT_EQ(run_tool_search({{"query", "delete"}}),
            "Tools matching 'delete':\n- delete_lines (read-write)\n- delete_file (destructive)\n"
            "- calendar_delete_event (destructive)\n- worktree_delete (read-write)");
  const std::string browser = run_tool_search({{"query", "Browser"}});
  EXPECT_NE(browser.find("- browser_page (read-only)"), std::string::npos) << browser;
  EXPECT_NE(browser.find("- browser_click (read-write)"), std::string::npos);
  const std::string none = run_tool_search({{"query", "zzqx"}});
  EXPECT_TRUE(none.starts_with("No tools matching 'zzqx'. Available tools: read_file, write_file, edit_file"))
      << none;
  const std::string by_text = run_tool_search({{"query", "hash anchors"}});
  EXPECT_TRUE(by_text.starts_with("Tools matching 'hash anchors':\n- read_file(")) << by_text;
  EXPECT_NE(by_text.find("\n- edit_file("), std::string::npos) << by_text;
}

}  // namespace
}  // namespace sivo::operator_
