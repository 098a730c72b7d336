// The transcript rows as the transcript routes read them: the newest fifty, null conversation
// ids, stored messages that are no array, exact session ids, and deletes of unknown ids.
#include "db/stores/transcripts.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/statement.h"
#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using nlohmann::json;
using testing::TwoAccountDb;

void add_transcript(TwoAccountDb& t, const std::string& session, std::optional<int64_t> conversation,
                    const std::string& messages, const std::string& updated_at) {
  auto writer = t.db->lock_database_connection();
  auto insert = Statement::prepare(writer.get(),
                                   "INSERT INTO transcripts (session_id, conversation_id, messages_json, model, "
                                   "updated_at) VALUES (?1, ?2, ?3, 'm', ?4)");
  ASSERT_TRUE(insert.has_value());
  insert->bind(1, session).bind(3, messages).bind(4, updated_at);
  if (conversation) insert->bind(2, *conversation);
  ASSERT_TRUE(insert->run().has_value());
}

TEST(Transcripts, TheListHoldsTheFiftyNewestAndNullConversations) {
  TwoAccountDb t;
  const int64_t chat = insert_conversation_row(*t.db, &t.owner, "chat").value();
  for (int i = 0; i < 60; ++i)
    add_transcript(t, fmt::format("s{:02}", i), chat, "[1,2]", fmt::format("2026-01-01 00:00:{:02}", i));
  add_transcript(t, "loose", std::nullopt, "[]", "2026-01-02 00:00:00");
  const json listed = list_transcripts(*t.db, &t.owner, 50).value();
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0]["session_id"], "loose");
  EXPECT_EQ(listed[0]["conversation_id"], nullptr);
  EXPECT_EQ(listed[1]["session_id"], "s59");
  EXPECT_EQ(listed[1]["conversation_id"], chat);
  EXPECT_EQ(listed[1]["size_bytes"], 5);
  EXPECT_EQ(listed[49]["session_id"], "s11") << "the ten oldest fall off";
}

TEST(Transcripts, ReadsByTheExactIdAndDeletesQuietly) {
  TwoAccountDb t;
  const int64_t chat = insert_conversation_row(*t.db, &t.owner, "chat").value();
  const struct Case {
    const char* session;
    const char* stored;
    json messages;
  } cases[] = {
      {"array", R"([{"role":"user","content":"hi"}])", json::parse(R"([{"role":"user","content":"hi"}])")},
      {"object", "{}", json::array()},
      {"prose", "not json", json::array()},
  };
  for (const Case& c : cases) add_transcript(t, c.session, chat, c.stored, "2026-01-01 00:00:00");
  for (const Case& c : cases) {
    const auto read = read_transcript(*t.db, &t.owner, c.session);
    ASSERT_TRUE(read) << c.session;
    EXPECT_EQ(read->messages, c.messages) << c.session;
    EXPECT_EQ(read->model, "m");
  }
  EXPECT_FALSE(read_transcript(*t.db, &t.owner, "ARRAY")) << "the id matches with its letter case";
  EXPECT_TRUE(delete_transcript(*t.db, &t.owner, "nobody").has_value());
  EXPECT_TRUE(delete_transcript(*t.db, &t.owner, "array").has_value());
  EXPECT_FALSE(read_transcript(*t.db, &t.owner, "array"));
  EXPECT_TRUE(read_transcript(*t.db, &t.owner, "object"));
}

}  // namespace
}  // namespace sivo::db
