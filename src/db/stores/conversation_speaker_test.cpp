// The speaker name and settled decisions of a conversation row on a real database file: written
// and read back for the owning account, invisible and unchangeable from another account.
#include "db/stores/conversation_speaker.h"

#include <gtest/gtest.h>

#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

TEST(ConversationSpeakerTest, NameIsStoredAndReadOnlyForTheOwningAccount) {
  testing::TwoAccountDb two;
  const int64_t mine = insert_conversation_row(*two.db, &two.owner, "mine").value();
  EXPECT_EQ(read_conversation_speaker_name(*two.db, &two.owner, mine), std::nullopt);

  ASSERT_TRUE(set_conversation_speaker_name(*two.db, &two.owner, mine, "Priya").has_value());
  EXPECT_EQ(read_conversation_speaker_name(*two.db, &two.owner, mine), "Priya");

  // The other account neither reads nor overwrites it.
  EXPECT_EQ(read_conversation_speaker_name(*two.db, &two.other, mine), std::nullopt);
  ASSERT_TRUE(set_conversation_speaker_name(*two.db, &two.other, mine, "Mallory").has_value());
  EXPECT_EQ(read_conversation_speaker_name(*two.db, &two.owner, mine), "Priya");
  EXPECT_EQ(read_conversation_speaker_name(*two.db, &two.owner, mine + 100), std::nullopt);
}

TEST(ConversationSpeakerTest, DecisionsAreReadAsStoredForTheOwningAccount) {
  testing::TwoAccountDb two;
  const int64_t mine = insert_conversation_row(*two.db, &two.owner, "mine").value();
  EXPECT_EQ(read_conversation_decisions_text(*two.db, &two.owner, mine), std::nullopt);
  testing::exec_ok(
      two.db->lock_database_connection().get(),
      "UPDATE conversations SET decisions = '[\"RTX 4070, 599 USD\"]' WHERE id = " + std::to_string(mine));
  EXPECT_EQ(read_conversation_decisions_text(*two.db, &two.owner, mine), "[\"RTX 4070, 599 USD\"]");
  EXPECT_EQ(read_conversation_decisions_text(*two.db, &two.other, mine), std::nullopt);
}

}  // namespace
}  // namespace sivo::db
