#include "chat/turn/reply_streaming.h"

#include <gtest/gtest.h>

#include <vector>

namespace sivo::chat {
namespace {

struct BoundaryCase {
  const char* reply;
  size_t boundary;
};

TEST(ToolMarkerBoundary, StopsBeforeMarkersAndTheirBeginnings) {
  const std::vector<BoundaryCase> cases = {
      {"Sure thing", 10},
      {"Sure <tool_call>{\"name\":\"x\"}", 5},
      {"Sure <tool", 5},
      {"Sure <", 5},
      {"Sure <b", 7},
      {"a <function_call>{}", 2},
      {"a <functio", 2},
      {"x < y and y <tool_call", 12},
      {"x < y", 5},
      {"<function_call> then <tool_call", 0},
      {"Paris.\n\n<system-reminder>\nPrivate background recall", 8},
      {"Paris.\n\n<system-rem", 8},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_marker_boundary(c.reply), c.boundary) << c.reply;
}

TEST(StreamReplyUpToMarkers, SendsEachNewStretchOnceAndHoldsBackAMarkerStart) {
  std::string reply = "Sure <tool";
  size_t sent = 0;
  EXPECT_EQ(stream_reply_up_to_markers(reply, sent, false), "Sure ");
  EXPECT_EQ(sent, 5u);
  EXPECT_EQ(stream_reply_up_to_markers(reply, sent, false), std::nullopt);
  reply += "_call>{}";
  EXPECT_EQ(stream_reply_up_to_markers(reply, sent, false), std::nullopt);
  EXPECT_EQ(sent, 5u);

  std::string other = "Sure <b";
  size_t other_sent = 0;
  EXPECT_EQ(stream_reply_up_to_markers(other, other_sent, false), "Sure <b");
  other += "> bold";
  EXPECT_EQ(stream_reply_up_to_markers(other, other_sent, false), "> bold");
}

TEST(StreamReplyUpToMarkers, AHeldReplySendsNothing) {
  size_t sent = 0;
  EXPECT_EQ(stream_reply_up_to_markers("three words here", sent, true), std::nullopt);
  EXPECT_EQ(sent, 0u);
}

TEST(StreamReplyUpToMarkers, NeverCutsInsideACharacter) {
  const std::string reply = "caf\xC3\xA9";
  size_t sent = 4;  // inside the two-byte "é"
  EXPECT_EQ(stream_reply_up_to_markers(reply, sent, false), std::nullopt);
  EXPECT_EQ(sent, 4u);
  sent = 3;
  EXPECT_EQ(stream_reply_up_to_markers(reply, sent, false), "\xC3\xA9");
}

}  // namespace
}  // namespace sivo::chat
