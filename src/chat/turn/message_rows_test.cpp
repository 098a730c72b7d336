// Message rows of a turn on a real database file: the assistant's reply, the user's words stored
// once, the newest user id and the history page up to a bound.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat/turn/testing/turn_fixtures.h"
#include "db/stores/chat_turn_rows.h"

namespace sivo::chat {
namespace {

using testing::TurnDb;

std::vector<int64_t> ids_of(const nlohmann::json& rows) {
  std::vector<int64_t> out;
  for (const auto& row : rows) out.push_back(row.at("id").get<int64_t>());
  return out;
}

TEST(MessageRowsTest, HistoryPageHoldsTheNewestUpToTheBoundOldestFirst) {
  TurnDb t;
  const int64_t conv = t.conversation(t.owner);
  std::vector<int64_t> ids;
  for (int i = 1; i <= 10; ++i)
    ids.push_back(t.append(conv, i % 2 ? "user" : "assistant", "m" + std::to_string(i)));
  const int64_t other_conv = t.conversation(t.owner);
  t.append(other_conv, "user", "elsewhere");

  struct Case {
    int64_t bound;
    int64_t limit;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {ids[7], 3, {ids[5], ids[6], ids[7]}},
      {ids[0] - 1, 5, {}},
      {ids[1], 80, {ids[0], ids[1]}},
      {ids[9], 0, {}},
  };
  for (const Case& c : cases) {
    auto rows = load_messages_before(*t.db, conv, c.bound, c.limit);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(ids_of(*rows), c.want) << "bound " << c.bound << " limit " << c.limit;
  }
  auto rows = load_messages_before(*t.db, conv, ids[0], 1);
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto& row = rows->at(0);
  EXPECT_EQ(row.at("role"), "user");
  EXPECT_EQ(row.at("content"), "m1");
  EXPECT_TRUE(row.at("attachments").is_null());
  EXPECT_TRUE(row.at("created_at").is_string());
}

// Three questions queued before any answer: each answer stored for its question stands right
// after it, so the history of a later turn holds the earlier answers, each after its question.
TEST(MessageRowsTest, TheHistoryOfALaterTurnHoldsEachEarlierAnswerAfterItsQuestion) {
  TurnDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t u1 = t.append(conv, "user", "U1");
  const int64_t u2 = t.append(conv, "user", "U2");
  const int64_t u3 = t.append(conv, "user", "U3");
  const int64_t a1 = insert_assistant_message(*t.db, conv, "A1", u1).value();
  const int64_t a2 = insert_assistant_message(*t.db, conv, "A2", u2).value();
  struct Case {
    int64_t bound;
    std::vector<int64_t> want;
  };
  const Case cases[] = {{u1, {u1}}, {a1, {u1, a1}}, {u2, {u1, a1, u2}}, {u3, {u1, a1, u2, a2, u3}}};
  for (const Case& c : cases) {
    auto rows = load_messages_before(*t.db, conv, c.bound, 80);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    EXPECT_EQ(ids_of(*rows), c.want) << "bound " << c.bound;
  }
}

TEST(MessageRowsTest, AttachmentsPassThroughAsText) {
  TurnDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t id = db::append_chat_message_row(*t.db, conv, "user", "pic", R"([{"a":1}])").value();
  auto rows = load_messages_before(*t.db, conv, id, 5);
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->at(0).at("attachments"), R"([{"a":1}])");
}

TEST(MessageRowsTest, AssistantReplyIsAlwaysANewCutRow) {
  TurnDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t a = insert_assistant_message(*t.db, conv, "same").value();
  const int64_t b = insert_assistant_message(*t.db, conv, "same").value();
  EXPECT_NE(a, b);
  insert_assistant_message(*t.db, conv, std::string(200'003, 'q')).value();
  EXPECT_EQ(t.text("SELECT role || ':' || substr(content, 200001) FROM messages ORDER BY id DESC LIMIT 1"),
            "assistant:…[truncated 3 chars]");
  EXPECT_FALSE(insert_assistant_message(*t.db, 9999, "x").has_value()) << "a missing conversation fails";
}

TEST(MessageRowsTest, UserWordsAreStoredOnceWhileNewest) {
  TurnDb t;
  const int64_t conv = t.conversation(t.owner);
  const int64_t first = save_user_message_once(*t.db, conv, "hi").value();
  EXPECT_EQ(save_user_message_once(*t.db, conv, "hi").value(), first);
  EXPECT_NE(save_user_message_once(*t.db, conv, "hi ").value(), first) << "exact text only";
  insert_assistant_message(*t.db, conv, "hi").value();
  EXPECT_NE(save_user_message_once(*t.db, conv, "hi").value(), first);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 4);
}

TEST(MessageRowsTest, LastUserMessageIdIsZeroWithoutOne) {
  TurnDb t;
  const int64_t conv = t.conversation(t.owner);
  EXPECT_EQ(read_last_user_message_id(*t.db, conv), 0);
  const int64_t u = t.append(conv, "user", "q");
  t.append(conv, "assistant", "a");
  EXPECT_EQ(read_last_user_message_id(*t.db, conv), u);
  EXPECT_EQ(read_last_user_message_id(*t.db, 424242), 0);
}

}  // namespace
}  // namespace sivo::chat
