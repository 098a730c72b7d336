// Forks copy the source's rows whole up to the requested point and only for the source's account;
// the export loader reads title and messages of the account's own conversation only.
#include "db/stores/conversation_copies.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using testing::TwoAccountDb;

// A conversation of `ctx` holding the messages (role, content, attachments) in order, written
// straight as rows so that equal neighbours stay two rows.
int64_t forkable_conversation(TwoAccountDb& t, const RequestContext& ctx,
                              const std::vector<std::array<const char*, 3>>& rows) {
  const int64_t id = insert_conversation_row(*t.db, &ctx, "source").value();
  auto writer = t.db->lock_database_connection();
  for (const auto& [role, content, attachments] : rows) {
    auto insert =
        Statement::prepare(writer.get(),
                           "INSERT INTO messages (conversation_id, role, content, attachments, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, '2020-01-02 03:04:05')");
    insert->bind(1, id).bind(2, role).bind(3, content);
    if (attachments) insert->bind(4, attachments);
    EXPECT_TRUE(insert->run().has_value());
  }
  return id;
}

TEST(ConversationFork, CopiesRowsWholeUpToThePoint) {
  TwoAccountDb t;
  const int64_t source = forkable_conversation(t, t.owner,
                                               {{"user", "same", nullptr},
                                                {"user", "same", nullptr},
                                                {"assistant", "with file", R"([{"name":"a.png"}])"},
                                                {"tool", "four", nullptr},
                                                {"user", "five", nullptr}});
  struct Case {
    const char* name;
    std::optional<int64_t> take;
    int64_t copied;
  };
  const Case cases[] = {
      {"all", std::nullopt, 5}, {"first three", 3, 3}, {"none", 0, 0}, {"more than there are", 50, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto forked = fork_conversation(*t.db, &t.owner, source, "Fork", c.take);
    ASSERT_TRUE(forked.has_value());
    EXPECT_EQ(forked->copied, c.copied);
    EXPECT_NE(forked->conversation_id, source);
    auto copied = recent_messages(*t.db, forked->conversation_id, -1).value();
    auto original = recent_messages(*t.db, source, -1).value();
    ASSERT_EQ(copied.size(), static_cast<size_t>(c.copied));
    for (size_t i = 0; i < copied.size(); ++i) {
      EXPECT_EQ(copied[i]["role"], original[i]["role"]);
      EXPECT_EQ(copied[i]["content"], original[i]["content"]);
      EXPECT_EQ(copied[i]["attachments"], original[i]["attachments"]);
      EXPECT_EQ(copied[i]["created_at"], original[i]["created_at"]);
    }
    EXPECT_EQ(get_conversation_summary(*t.db, &t.owner, forked->conversation_id).value()["title"], "Fork");
  }
}

// Two questions stored before their answers: the fork and the export take the conversation's
// order, each answer after its own question, and the fork's rows keep it by their ids alone.
TEST(ConversationFork, ForkAndExportKeepEachAnswerAfterItsQuestion) {
  TwoAccountDb t;
  const int64_t source = insert_conversation_row(*t.db, &t.owner, "source").value();
  const int64_t u1 = append_chat_message_row(*t.db, source, "user", "U1", std::nullopt).value();
  const int64_t u2 = append_chat_message_row(*t.db, source, "user", "U2", std::nullopt).value();
  ASSERT_TRUE(append_chat_message_row(*t.db, source, "assistant", "A1", std::nullopt, u1));
  ASSERT_TRUE(append_chat_message_row(*t.db, source, "assistant", "A2", std::nullopt, u2));
  const auto contents = [](const nlohmann::json& items) {
    std::vector<std::string> out;
    for (const auto& m : items) out.push_back(m["content"].get<std::string>());
    return out;
  };
  struct Case {
    std::optional<int64_t> take;
    std::vector<std::string> want;
  };
  const Case cases[] = {{std::nullopt, {"U1", "A1", "U2", "A2"}}, {3, {"U1", "A1", "U2"}}, {1, {"U1"}}};
  for (const Case& c : cases) {
    auto forked = fork_conversation(*t.db, &t.owner, source, "Fork", c.take);
    ASSERT_TRUE(forked.has_value());
    EXPECT_EQ(forked->copied, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(contents(recent_messages(*t.db, forked->conversation_id, -1).value()), c.want);
    EXPECT_EQ(testing::query_text(*t.db,
                                  "SELECT group_concat(content, ' ') FROM (SELECT content FROM messages "
                                  "WHERE conversation_id = " +
                                      std::to_string(forked->conversation_id) + " ORDER BY id)"),
              fmt::format("{}", fmt::join(c.want, " ")));
  }
  auto loaded = load_conversation_for_export(*t.db, &t.owner, source);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(contents(loaded->messages), (std::vector<std::string>{"U1", "A1", "U2", "A2"}));
}

TEST(ConversationFork, AnotherAccountsConversationIsNotFoundAndNothingIsWritten) {
  TwoAccountDb t;
  const int64_t source = forkable_conversation(t, t.owner, {{"user", "private", nullptr}});
  const int64_t conversations = testing::query_int(*t.db, "SELECT COUNT(*) FROM conversations");
  for (const int64_t id : {source, source + 100}) {
    auto forked = fork_conversation(*t.db, &t.other, id, "Fork", std::nullopt);
    ASSERT_FALSE(forked.has_value());
    EXPECT_EQ(forked.error(), ForkFailure::not_found);
  }
  EXPECT_EQ(testing::query_int(*t.db, "SELECT COUNT(*) FROM conversations"), conversations);
  EXPECT_EQ(testing::query_int(*t.db, "SELECT COUNT(*) FROM messages"), 1);
}

TEST(ConversationExportLoad, ReadsTheAccountsOwnConversationOnly) {
  TwoAccountDb t;
  const int64_t source =
      forkable_conversation(t, t.owner, {{"user", "one", nullptr}, {"assistant", "two", nullptr}});
  auto loaded = load_conversation_for_export(*t.db, &t.owner, source);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->title, "source");
  ASSERT_EQ(loaded->messages.size(), 2u);
  EXPECT_EQ(loaded->messages[1]["content"], "two");
  EXPECT_FALSE(load_conversation_for_export(*t.db, &t.other, source).has_value());
  EXPECT_FALSE(load_conversation_for_export(*t.db, &t.owner, source + 100).has_value());
}

}  // namespace
}  // namespace sivo::db
