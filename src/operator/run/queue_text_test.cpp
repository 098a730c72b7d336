// The queue text for each count of running labels and each kind of position.
#include "operator/run/queue_text.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

TEST(QueueText, NamesWhatRunsAndWhereTheRunStands) {
  struct Case {
    size_t position;
    std::vector<std::string> running;
    std::string text;
  };
  const std::string soon = " right now, so this one starts as soon as that finishes.";
  const std::vector<Case> cases = {
      {2,
       {"a build (make a game)"},
       "I'm running a build (make a game) right now, and there is 1 job already waiting - you're number 2 in "
       "the queue. I can still answer questions in the chat while that goes on."},
      {3,
       {"a", "b"},
       "I'm running a and b right now, and there are jobs already waiting - you're number 3 in the queue. I "
       "can "
       "still answer questions in the chat while that goes on."},
      {1, {"a", "b", "c"}, "I'm running a, b and 1 more" + soon},
      {0, {"a", "b", "c", "d", "e"}, "I'm running a, b and 3 more" + soon},
      {1, {}, "I'm running something else" + soon},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_operator_queue_position(c.position, c.running), c.text);
}

}  // namespace
}  // namespace sivo::operator_
