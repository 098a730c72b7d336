// The stored compaction record of a conversation on a real database file: written, replaced, read
// back; refused for a conversation that does not exist; gone with its conversation.
#include "db/stores/conversation_compactions.h"

#include <gtest/gtest.h>

#include "db/stores/conversation_delete.h"
#include "db/stores/conversations.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

TEST(ConversationCompactionsTest, ARecordIsReplacedReadBackAndGoesWithItsConversation) {
  testing::TwoAccountDb two;
  const int64_t kept = insert_conversation_row(*two.db, &two.owner, "kept").value();
  const int64_t other = insert_conversation_row(*two.db, &two.owner, "other").value();

  auto none = read_conversation_compaction(*two.db, kept);
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_EQ(*none, std::nullopt);

  ASSERT_TRUE(write_conversation_compaction(*two.db, kept, R"({"v":1})").has_value());
  ASSERT_TRUE(write_conversation_compaction(*two.db, kept, R"({"v":2})").has_value());
  ASSERT_TRUE(write_conversation_compaction(*two.db, other, R"({"v":9})").has_value());
  EXPECT_EQ(read_conversation_compaction(*two.db, kept).value(), R"({"v":2})");
  EXPECT_EQ(read_conversation_compaction(*two.db, other).value(), R"({"v":9})");

  EXPECT_FALSE(write_conversation_compaction(*two.db, other + 100, R"({"v":3})").has_value())
      << "a conversation that does not exist keeps no record";

  ASSERT_TRUE(delete_conversation_cascade(*two.db, kept).has_value());
  EXPECT_EQ(read_conversation_compaction(*two.db, kept).value(), std::nullopt);
  EXPECT_EQ(read_conversation_compaction(*two.db, other).value(), R"({"v":9})");
}

}  // namespace
}  // namespace sivo::db
