#include "chat/turn/operator_failure_note.h"

#include <gtest/gtest.h>

#include <string>

namespace sivo::chat {
namespace {

// Failures count within the window from the first of them; one past it starts a new count. The
// last words are kept, cut to their limit.
TEST(OperatorFailureNote, CountsWithinTheWindowAndKeepsTheLastWords) {
  const auto start = std::chrono::steady_clock::now() + std::chrono::hours(1000);
  note_operator_failure("first", start);
  note_operator_failure("second", start + std::chrono::seconds(599));
  OperatorFailureNote note = operator_failure_note();
  EXPECT_EQ(note.failures, 2u);
  EXPECT_EQ(note.last, "second");
  note_operator_failure(std::string(200, 'x'), start + std::chrono::seconds(600));
  note = operator_failure_note();
  EXPECT_EQ(note.failures, 1u) << "the window closed";
  EXPECT_EQ(note.last, std::string(140, 'x'));
}

}  // namespace
}  // namespace sivo::chat
