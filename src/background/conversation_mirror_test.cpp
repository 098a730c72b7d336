// Which mirror frames go to the peers, and what they carry there.
#include "background/conversation_mirror.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::background {
namespace {

using nlohmann::json;

json frame(const json& cid, const json& origin_device = json()) {
  json f{{"type", "mirror"}, {"cid", cid}, {"origin", 3}, {"account_id", 2}, {"event", {{"type", "done"}}}};
  if (!origin_device.is_null()) f["origin_device"] = origin_device;
  return f;
}

TEST(ConversationMirror, OnlyThisDevicesOwnFramesOfAConversationGoOut) {
  struct Case {
    json received;
    bool sent;
  };
  const Case kCases[] = {
      {frame(7), true},
      {frame(7, "dev-here"), true},
      {frame(7, 12), true},  // not a device id: taken as ours
      {frame(7, "dev-other"), false},
      {frame(0), false},
      {frame(-3), false},
      {frame("7"), false},
      {json{{"type", "proactive"}, {"cid", 7}}, false},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(mirror_frame_for_peers(c.received, "dev-here", std::nullopt).has_value(), c.sent)
        << c.received.dump();
}

TEST(ConversationMirror, AFrameNamesThisDeviceAndTheConversationsHome) {
  const auto out =
      mirror_frame_for_peers(frame(7), "dev-here", std::make_pair(std::string("dev_a"), int64_t{12}));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)["origin_device"], "dev-here");
  EXPECT_EQ((*out)["home_device"], "dev_a");
  EXPECT_EQ((*out)["home_cid"], 12);
  EXPECT_EQ((*out)["event"]["home_cid"], 12);
  // The account is this device's own business: the peer's token names it there.
  EXPECT_FALSE(out->contains("account_id"));
  const auto plain = mirror_frame_for_peers(frame(7), "dev-here", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("home_device"));
}

}  // namespace
}  // namespace sivo::background
