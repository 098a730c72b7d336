// Turn admission on a real database file: validation, repeats by client id (and their limits of
// account, conversation and length), resends without an id, attachments, legacy rows, the
// content cut, and conversations of another account.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "chat/turn/testing/turn_fixtures.h"
#include "db/stores/chat_turn_rows.h"

namespace sivo::chat {
namespace {

using db::ChatTurnAdmission;
using db::kClientMessageIdChars;
using testing::TurnDb;

class TurnAdmissionTest : public ::testing::Test {
 protected:
  TurnDb t;
  int64_t conv = t.conversation(t.owner);

  ChatTurnAdmission admit(std::string_view client_id, std::string_view content,
                          std::optional<std::string_view> attachments = std::nullopt) {
    auto got = admit_chat_turn(*t.db, t.owner, conv, client_id, content, attachments);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    return got.value_or(ChatTurnAdmission{});
  }
  int64_t messages() {
    return t.count("SELECT COUNT(*) FROM messages WHERE conversation_id = " + std::to_string(conv));
  }
  int64_t turns() { return t.count("SELECT COUNT(*) FROM chat_client_turns"); }
};

TEST_F(TurnAdmissionTest, RefusesWithoutConversationOrWordsAndStoresNothing) {
  struct Case {
    int64_t conversation;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {0, "hello", "a turn is admitted into a saved conversation"},
      {-4, "hello", "a turn is admitted into a saved conversation"},
      {conv, " \n\t \r\n", "a turn is admitted with the words the person sent"},
      {conv, "", "a turn is admitted with the words the person sent"},
  };
  for (const Case& c : cases) {
    auto got = admit_chat_turn(*t.db, t.owner, c.conversation, "id-1", c.content, std::nullopt);
    ASSERT_FALSE(got.has_value()) << c.conversation;
    EXPECT_EQ(got.error().message, c.error);
  }
  EXPECT_EQ(messages(), 0);
  EXPECT_EQ(turns(), 0);
}

TEST_F(TurnAdmissionTest, SameClientIdReturnsTheFirstAdmissionAndStoresOneRow) {
  const ChatTurnAdmission first = admit("  abc-1 ", "hello there");
  EXPECT_FALSE(first.duplicate);
  EXPECT_EQ(first.conversation_id, conv);
  EXPECT_GE(first.turn_id, 1);

  // The repeat also carries other words and attachments: neither is stored.
  const ChatTurnAdmission again = admit("abc-1", "something else", R"([{"name":"a.png"}])");
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.turn_id, first.turn_id);
  EXPECT_EQ(again.user_message_id, first.user_message_id);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(t.text("SELECT attachments IS NULL FROM messages"), "1");
  EXPECT_EQ(t.text("SELECT client_message_id || '|' || status FROM chat_client_turns"), "abc-1|admitted");
}

TEST_F(TurnAdmissionTest, RacingResendsOfOneClientIdStoreOneRow) {
  constexpr int kSenders = 6;
  std::vector<ChatTurnAdmission> got(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back(
        [&, i] { got[i] = admit_chat_turn(*t.db, t.owner, conv, "race", "hi", std::nullopt).value(); });
  for (auto& s : senders) s.join();
  int fresh = 0;
  for (const ChatTurnAdmission& a : got) {
    fresh += a.duplicate ? 0 : 1;
    EXPECT_EQ(a.user_message_id, got[0].user_message_id);
    EXPECT_EQ(a.turn_id, got[0].turn_id);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(turns(), 1);
}

TEST_F(TurnAdmissionTest, ClientIdsAreKeptApartPerConversationAndAccount) {
  const int64_t second_conv = t.conversation(t.owner);
  const int64_t foreign_conv = t.conversation(t.other);
  const ChatTurnAdmission a = admit("same", "hi");
  auto b = admit_chat_turn(*t.db, t.owner, second_conv, "same", "hi", std::nullopt);
  auto c = admit_chat_turn(*t.db, t.other, foreign_conv, "same", "hi", std::nullopt);
  ASSERT_TRUE(b && c);
  EXPECT_FALSE(b->duplicate);
  EXPECT_FALSE(c->duplicate);
  EXPECT_NE(a.user_message_id, b->user_message_id);
  EXPECT_NE(b->user_message_id, c->user_message_id);
  EXPECT_EQ(turns(), 3);
}

TEST_F(TurnAdmissionTest, ConversationOfAnotherAccountOrNoneIsRefused) {
  const int64_t foreign_conv = t.conversation(t.other);
  for (int64_t id : {foreign_conv, int64_t{9999}}) {
    auto got = admit_chat_turn(*t.db, t.owner, id, "x", "hello", std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "no such conversation");
  }
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(turns(), 0);
}

TEST_F(TurnAdmissionTest, LongClientIdsCompareOnTheirFirst160Characters) {
  const std::string long_id(200, 'k');
  const std::string same_prefix = std::string(160, 'k') + "different tail";
  const ChatTurnAdmission first = admit(long_id, "hello");
  EXPECT_EQ(t.text("SELECT client_message_id FROM chat_client_turns"), std::string(160, 'k'));
  const ChatTurnAdmission again = admit(same_prefix, "hello again");
  EXPECT_TRUE(again.duplicate);
  EXPECT_EQ(again.user_message_id, first.user_message_id);
}

TEST_F(TurnAdmissionTest, ResendWithoutIdReusesTheNewestRowButIsNotADuplicate) {
  const ChatTurnAdmission first = admit("", "same words");
  const ChatTurnAdmission second = admit("", "same words");
  EXPECT_FALSE(first.duplicate);
  EXPECT_FALSE(second.duplicate);
  EXPECT_EQ(first.user_message_id, second.user_message_id);
  EXPECT_EQ(first.turn_id, second.turn_id);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(t.text("SELECT client_message_id FROM chat_client_turns"),
            "msg-" + std::to_string(first.user_message_id));
}

TEST_F(TurnAdmissionTest, SameWordsAfterAnotherMessageMakeANewRow) {
  admit("", "A");
  admit("", "B");
  admit("", "A");
  EXPECT_EQ(messages(), 3);
}

TEST_F(TurnAdmissionTest, ResendWithoutIdFillsEmptyAttachmentsButNeverOverwrites) {
  admit("", "look", std::nullopt);
  admit("", "look", R"(["first"])");
  EXPECT_EQ(t.text("SELECT attachments FROM messages"), R"(["first"])");
  admit("", "look", R"(["second"])");
  EXPECT_EQ(t.text("SELECT attachments FROM messages"), R"(["first"])");
  EXPECT_EQ(messages(), 1);
}

TEST_F(TurnAdmissionTest, LegacyRowWithoutMessageIdReceivesItAndReportsARepeat) {
  t.exec(
      "INSERT INTO chat_client_turns (user_id, conversation_id, client_message_id, user_message_id) VALUES "
      "(" +
      std::to_string(t.owner.account_id) + ", " + std::to_string(conv) + ", 'old', 0)");
  const int64_t legacy_rowid = t.count("SELECT rowid FROM chat_client_turns");
  const ChatTurnAdmission got = admit("old", "hello");
  EXPECT_TRUE(got.duplicate);
  EXPECT_EQ(got.turn_id, legacy_rowid);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(t.count("SELECT user_message_id FROM chat_client_turns"), got.user_message_id);
}

TEST_F(TurnAdmissionTest, ContentIsCutAndMarkedButStoredUntrimmed) {
  const std::string long_text(200'001, 'z');
  admit("long", long_text);
  EXPECT_EQ(t.text("SELECT substr(content, 199990) FROM messages"), "zzzzzzzzzzz…[truncated 1 chars]");
  admit("spaced", "  padded  ");
  EXPECT_EQ(t.text("SELECT content FROM messages ORDER BY id DESC LIMIT 1"), "  padded  ");
}

}  // namespace
}  // namespace sivo::chat
