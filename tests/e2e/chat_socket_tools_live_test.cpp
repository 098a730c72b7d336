// A chat tool call through the built node: the engine's answers are held to a grammar, so the tiny
// model on the chat lane answers a chat message with a record_capability_gap call; the node runs
// the call, stores the gap in its database file and hands the result back to the lane; the lane's
// continuation, held to the same call, is taken out rather than shown, so the turn ends once, with
// the plain message that nothing usable came and no text of the call. The same held answer shows that a slash command's reply, over the chat
// socket and over the OpenAI-compatible endpoint, is worded on the chat lane rather than sent as
// its facts table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_socket_node.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const json kGapCall = {{"name", "record_capability_gap"},
                       {"arguments", {{"app", "Notes"}, {"missing_capability", "export a note as PDF"}}}};

// A grammar whose only sentence is `text`.
std::string only_sentence(const std::string& text) {
  std::string literal;
  for (char c : text) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return "root ::= \"" + literal + "\"";
}

// The value of one settings row of the device owner in the node's database file, read from outside.
std::string owner_setting(const fs::path& db_file, const std::string& key) {
  sqlite3* db = nullptr;
  std::string value;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM settings WHERE user_id = 1 AND key = ?", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

class ChatSocketTools : public ChatSocketNode {
 protected:
  static void SetUpTestSuite() {
    engine_extra_args_ = {"--grammar", only_sentence(kGapCall.dump())};
    ChatSocketNode::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    ChatSocketNode::TearDownTestSuite();
    engine_extra_args_.clear();
  }
};

TEST_F(ChatSocketTools, AToolCallInTheAnswerRunsAndItsEffectIsStored) {
  const fs::path db_file = work_->path() / "data" / "sivora.db";
  EXPECT_EQ(owner_setting(db_file, "self_extension_sightings"), "");
  const int64_t cid = new_conversation("tools");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("hello there", cid, "tools-1")));
  const auto ended = chat->read_until_type("error", 240s);
  ASSERT_TRUE(ended.found) << node_->output();
  EXPECT_EQ(count_of(ended.events, "done"), 0u);
  std::string shown;
  for (const json& e : ended.events) {
    if (e.value("type", "") == "token") shown += e.value("content", "");
    if (e.value("type", "") == "replace") shown = e.value("text", "");
  }
  EXPECT_EQ(shown, "") << ::testing::PrintToString(types_of(ended.events));

  EXPECT_NE(node_->output().find("[ChatTools] executing record_capability_gap"), std::string::npos)
      << node_->output();
  const std::string stored = owner_setting(db_file, "self_extension_sightings");
  ASSERT_FALSE(stored.empty()) << node_->output();
  const json sightings = json::parse(stored, nullptr, false);
  ASSERT_TRUE(sightings.is_object()) << stored;
  ASSERT_TRUE(sightings.contains("capgap:Notes:export a note as PDF")) << stored;
  EXPECT_EQ(sightings["capgap:Notes:export a note as PDF"]["occasions"], 1);
  // The turn was saved: the message and the plain message as its reply.
  const json rows = messages_of(cid, 2);
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[1]["content"].get<std::string>().find("record_capability_gap"), std::string::npos) << rows.dump();
}

TEST_F(ChatSocketTools, ASlashCommandsReplyIsWordedOnTheChatLane) {
  const int64_t cid = new_conversation("note");
  ASSERT_GT(cid, 0);
  auto chat = open_chat(owner_token_);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->send_json(chat_frame("/note buy garden seeds", cid, "note-1")));
  const auto done = chat->read_until_type("done", 240s);
  ASSERT_TRUE(done.found) << node_->output();
  const json& last = done.events.back();
  EXPECT_EQ(last["source"], "chat-command");
  // The lane can only say the held sentence, so a worded reply begins with it; the facts table
  // would begin with its empty header row.
  const std::string reply = last["content"];
  EXPECT_TRUE(reply.starts_with(kGapCall.dump())) << reply;
  EXPECT_EQ(reply.find("| --- | --- |"), std::string::npos) << reply;

  // The OpenAI-compatible endpoint's commands are worded the same way.
  const auto completed = call("POST", "/v1/chat/completions",
                              json{{"messages", {{{"role", "user"}, {"content", "/notes garden"}}}}}.dump());
  ASSERT_TRUE(completed && completed->status == 200) << (completed ? completed->body : node_->output());
  const json answer = json::parse(completed->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << completed->body;
  const std::string text = answer["choices"][0]["message"]["content"];
  EXPECT_TRUE(text.starts_with(kGapCall.dump())) << text;
}

}  // namespace
}  // namespace sivo::e2e
