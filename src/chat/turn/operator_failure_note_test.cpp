#include "chat/turn/operator_failure_note.h"

#include <gtest/gtest.h>

#include <string>

#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::chat {
namespace {

// Failures count within the window from the first of them; one past it starts a new count. The
// last words are kept, cut to their limit. Each node keeps its own note.
TEST(OperatorFailureNote, CountsWithinTheWindowAndKeepsTheLastWords) {
  auto state = server::testing::make_state(nullptr);
  auto other = server::testing::make_state(nullptr, 18001);
  const auto start = std::chrono::steady_clock::now() + std::chrono::hours(1000);
  note_operator_failure(*state, "first", start);
  note_operator_failure(*state, "second", start + std::chrono::seconds(599));
  OperatorFailureNote note = operator_failure_note(*state);
  EXPECT_EQ(note.failures, 2u);
  EXPECT_EQ(note.last, "second");
  EXPECT_EQ(operator_failure_note(*other).failures, 0u) << "another node's failures are not this node's";
  EXPECT_EQ(operator_failure_note(*other).last, "");
  note_operator_failure(*state, std::string(200, 'x'), start + std::chrono::seconds(600));
  note = operator_failure_note(*state);
  EXPECT_EQ(note.failures, 1u) << "the window closed";
  EXPECT_EQ(note.last, std::string(140, 'x'));
}

}  // namespace
}  // namespace sivo::chat
