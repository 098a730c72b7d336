#include "db/stores/device_grants.h"

#include <gtest/gtest.h>

#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using namespace testing;  // the folder's test helpers

constexpr int64_t kNow = 1'700'000'000;

TEST(DeviceGrants, InsertWritesTheIssueTimesAndTheEnrolmentWindow) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  ASSERT_TRUE(insert_device_grant(*db, {"g1", 3, "dev-9", "peer", "pairing offer", kNow}).has_value());
  auto c = db->lock_database_connection();
  EXPECT_EQ(query_int(c.get(), "SELECT issued_at FROM device_grants WHERE grant_id = 'g1'"), kNow);
  EXPECT_EQ(query_int(c.get(), "SELECT last_used_at FROM device_grants WHERE grant_id = 'g1'"), kNow);
  EXPECT_EQ(query_int(c.get(), "SELECT expires_at FROM device_grants WHERE grant_id = 'g1'"),
            kNow + kGrantEnrolmentWindowSeconds);
  EXPECT_EQ(query_int(c.get(), "SELECT user_id FROM device_grants WHERE grant_id = 'g1'"), 3);
  EXPECT_EQ(query_int(c.get(), "SELECT revoked_at FROM device_grants WHERE grant_id = 'g1'"), 0);
}

TEST(DeviceGrants, ADuplicateGrantIdIsAnError) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  ASSERT_TRUE(insert_device_grant(*db, {"g1", 1, "", "app", "signed in", kNow}).has_value());
  EXPECT_FALSE(insert_device_grant(*db, {"g1", 1, "", "app", "signed in", kNow}).has_value());
}

TEST(DeviceGrants, LivenessTable) {
  struct Case {
    int64_t expires_at;
    int64_t revoked_at;
    bool live;
  } cases[] = {
      {0, 0, true},             // no expiry
      {kNow + 1, 0, true},      // one second ahead
      {kNow, 0, false},         // expiring this second
      {kNow - 1, 0, false},     // expired
      {kNow + 1000, 5, false},  // revoked wins over a future expiry
      {-3, 0, true},            // a negative expiry means none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_grant_is_live({"", "app", c.expires_at, c.revoked_at}, kNow), c.live)
        << c.expires_at << "/" << c.revoked_at;
  }
}

TEST(DeviceGrants, FindReadsTheRowOrNothing) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  ASSERT_TRUE(insert_device_grant(*db, {"g1", 1, "dev", "peer", "x", kNow}).has_value());
  auto found = find_device_grant(*db, "g1");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->device_id, "dev");
  EXPECT_EQ((*found)->audience, "peer");
  EXPECT_EQ((*found)->expires_at, kNow + kGrantEnrolmentWindowSeconds);
  auto missing = find_device_grant(*db, "nope");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(DeviceGrants, TouchWritesAtMostOnceAnHourAndNeverARevokedGrant) {
  TempDir dir;
  auto db = open_or_die(dir.file("sivora.db"));
  ASSERT_TRUE(insert_device_grant(*db, {"g1", 1, "", "app", "", kNow}).has_value());
  ASSERT_TRUE(insert_device_grant(*db, {"g2", 1, "", "app", "", kNow}).has_value());
  auto last_used = [&](const char* id) {
    return query_int(db->lock_database_connection().get(),
                     std::string("SELECT last_used_at FROM device_grants WHERE grant_id = '") + id + "'");
  };
  touch_device_grant(*db, "g1", kNow + 3'600);  // exactly an hour: not yet
  EXPECT_EQ(last_used("g1"), kNow);
  touch_device_grant(*db, "g1", kNow + 3'601);
  EXPECT_EQ(last_used("g1"), kNow + 3'601);
  EXPECT_EQ(query_int(db->lock_database_connection().get(),
                      "SELECT expires_at FROM device_grants WHERE grant_id = 'g1'"),
            kNow + 3'601 + kGrantEnrolmentWindowSeconds);
  touch_device_grant(*db, "g1", kNow + 3'700);  // within the hour of the last write
  EXPECT_EQ(last_used("g1"), kNow + 3'601);

  exec_ok(db->lock_database_connection().get(),
          "UPDATE device_grants SET revoked_at = 9 WHERE grant_id = 'g2'");
  touch_device_grant(*db, "g2", kNow + 10'000);
  EXPECT_EQ(last_used("g2"), kNow);
}

}  // namespace
}  // namespace sivo::db
