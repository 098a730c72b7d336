#include "server/notification_queue.h"

#include <gtest/gtest.h>

#include "server/app_state.h"
#include "server/testing/server_fixtures.h"

namespace sivo::server {
namespace {

std::vector<uint64_t> ids_of(const AppState& state) {
  std::vector<uint64_t> ids;
  for (const Notification& n : pending_notifications(state, kOwnerAccountId)) ids.push_back(n.id);
  return ids;
}

// A burst of channel events keeps its newest thousand; the next plain notice trims the list back to
// its own hundred, newest first kept, so neither cap lets the list grow without end.
TEST(NotificationQueue, AWebhookAppendKeepsAThousandAndAPlainNoticeAHundred) {
  auto state = testing::make_state(nullptr);
  for (int i = 0; i < 1100; ++i)
    queue_notification(*state, kOwnerAccountId, "channel_webhook", "event", 1, NoticeSource::trusted_webhook);
  std::vector<uint64_t> ids = ids_of(*state);
  ASSERT_EQ(ids.size(), kWebhookNotificationCap);
  EXPECT_EQ(ids.front(), 101u);
  EXPECT_EQ(ids.back(), 1100u);

  const uint64_t plain = queue_notification(*state, kOwnerAccountId, "reminder", "plain", 2);
  ids = ids_of(*state);
  ASSERT_EQ(ids.size(), kNotificationCap);
  EXPECT_EQ(ids.front(), 1002u);
  EXPECT_EQ(ids.back(), plain);
}

}  // namespace
}  // namespace sivo::server
