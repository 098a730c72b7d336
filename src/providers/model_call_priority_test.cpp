// The chat's priority over background model calls.
#include "providers/model_call_priority.h"

#include <gtest/gtest.h>

namespace sivo::providers {
namespace {

using namespace std::chrono_literals;

TEST(ModelCallPriority, ChatTurnRaisesYieldFlagsAndAHold) {
  ManualClock clock;
  ModelCallPriorityRegistry registry(clock);
  // A chat turn with no background call active sets no hold.
  registry.chat_turn_started();
  EXPECT_FALSE(registry.chat_priority_requested());

  const uint64_t idle = registry.register_call();
  registry.set_active(idle, false);
  registry.chat_turn_started();
  EXPECT_FALSE(registry.chat_priority_requested());

  const uint64_t busy = registry.register_call();
  registry.chat_turn_started();
  EXPECT_TRUE(registry.chat_priority_requested());
  // The yield flag holds while the call stays registered, the hold alone only for 20 s.
  clock.advance(25s);
  EXPECT_TRUE(registry.chat_priority_requested());
  registry.unregister_call(busy);
  EXPECT_FALSE(registry.chat_priority_requested());

  const uint64_t again = registry.register_call();
  registry.chat_turn_started();
  registry.unregister_call(again);
  clock.advance(19s);
  EXPECT_TRUE(registry.chat_priority_requested());
  clock.advance(1s);
  EXPECT_FALSE(registry.chat_priority_requested());
}

}  // namespace
}  // namespace sivo::providers
