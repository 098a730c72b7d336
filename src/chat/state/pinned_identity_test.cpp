// The pinned identity: computed once, then kept.
#include "chat/state/pinned_identity.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace sivo::chat {
namespace {

TEST(PinnedIdentity, ComputedOnceAndLogged) {
  PinnedIdentity pinned;
  int calls = 0;
  log::Capture cap;
  EXPECT_EQ(pinned.get([&] {
    ++calls;
    return std::string("policy é");
  }),
            "policy é");
  EXPECT_EQ(pinned.get([&] {
    ++calls;
    return std::string("other");
  }),
            "policy é");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(cap.contains("[Chat] identity injection pinned for this process: 8 chars"));
}

}  // namespace
}  // namespace sivo::chat
