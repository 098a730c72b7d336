#include "db/stores/devices.h"

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "db/settings_store.h"
#include "db/stores/users.h"
#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using namespace testing;  // the folder's test helpers

TEST(DeviceNames, PlaceholdersAreRecognised) {
  struct Case {
    const char* name;
    bool placeholder;
  };
  const Case cases[] = {
      {"", true},
      {" \t\u00a0", true},
      {"localhost", true},
      {" LocalHost ", true},
      {"Localhost.local", true},
      {"localhost.lan", true},
      {"unknown", true},
      {"NULL", true},
      {"none", true},
      {"(none)", true},
      {"nil", true},
      {"Android", true},
      {"device", true},
      {"sivo", true},
      {"N/A", true},
      {"localhost2", false},
      {"my localhost", false},
      {"Sivo device 1a2b3c", false},
      {"Kitchen laptop", false},
      {"(none", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_placeholder_device_name(c.name), c.placeholder) << "'" << c.name << "'";
}

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_or_die(dir_.file("sivora.db"));
    auto owner = get_or_create_user_id(*db_, "owner");
    ASSERT_TRUE(owner.has_value());
  }
  std::string row_of(const std::string& device_id) {
    auto w = db_->lock_database_connection();
    return query_text(
        w.get(), "SELECT user_id || '|' || name || '|' || capabilities FROM devices WHERE device_id = '" +
                     device_id + "'");
  }
  void set_name(const std::string& device_id, const std::string& name) {
    auto w = db_->lock_database_connection();
    auto stmt = Statement::prepare(w.get(), "UPDATE devices SET name = ?1 WHERE device_id = ?2");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, name).bind(2, device_id);
    ASSERT_TRUE(stmt->run().has_value());
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(DevicesTest, UpsertInsertsThenRefreshesNameAndCapabilities) {
  ASSERT_TRUE(upsert_device_row(*db_, nullptr, 1, "dev-1", "Studio PC", "{\"cpu_cores\":8}").has_value());
  EXPECT_EQ(row_of("dev-1"), "1|Studio PC|{\"cpu_cores\":8}");
  {
    auto w = db_->lock_database_connection();
    exec_ok(w.get(),
            "UPDATE devices SET created_at = '2000-01-01 00:00:00', last_seen = '2000-01-01 00:00:00'");
  }
  RequestContext other;
  other.account_id = 2;
  ASSERT_TRUE(get_or_create_user_id(*db_, "second").has_value());
  // Another account's write of the same device id changes nothing.
  const auto refused = upsert_device_row(*db_, &other, 1, "dev-1", "Stolen", "{}");
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_FALSE(*refused);
  EXPECT_EQ(row_of("dev-1"), "1|Studio PC|{\"cpu_cores\":8}") << "another account's write is refused";
  {
    auto w = db_->lock_database_connection();
    EXPECT_EQ(query_text(w.get(), "SELECT last_seen FROM devices"), "2000-01-01 00:00:00");
  }
  const auto written = upsert_device_row(*db_, nullptr, 1, "dev-1", "Studio", "{\"cpu_cores\":16}");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_TRUE(*written);
  EXPECT_EQ(row_of("dev-1"), "1|Studio|{\"cpu_cores\":16}");
  auto w = db_->lock_database_connection();
  EXPECT_EQ(query_text(w.get(), "SELECT created_at FROM devices"), "2000-01-01 00:00:00");
  EXPECT_GT(query_text(w.get(), "SELECT last_seen FROM devices"), "2000-01-01 00:00:00");
}

// A device seen by a probe or a pairing keeps what it reported of itself: only its name and
// last_seen move.
TEST_F(DevicesTest, ASightingKeepsTheCapabilitiesTheDeviceReported) {
  const auto blank = insert_device_row(*db_, nullptr, 1, "  ", "Nobody");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(*blank);
  const auto first = insert_device_row(*db_, nullptr, 1, "dev-1", "Studio");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(row_of("dev-1"), "1|Studio|{}");
  ASSERT_TRUE(upsert_device_row(*db_, nullptr, 1, "dev-1", "Studio", "{\"cpu_cores\":8}").has_value());
  {
    auto w = db_->lock_database_connection();
    exec_ok(w.get(), "UPDATE devices SET last_seen = '2000-01-01 00:00:00'");
  }
  const auto seen = insert_device_row(*db_, nullptr, 1, "dev-1", "Studio PC");
  ASSERT_TRUE(seen.has_value()) << seen.error().message;
  EXPECT_TRUE(*seen);
  EXPECT_EQ(row_of("dev-1"), "1|Studio PC|{\"cpu_cores\":8}");
  {
    auto w = db_->lock_database_connection();
    EXPECT_GT(query_text(w.get(), "SELECT last_seen FROM devices"), "2000-01-01 00:00:00");
  }
  RequestContext other;
  other.account_id = 2;
  ASSERT_TRUE(get_or_create_user_id(*db_, "second").has_value());
  const auto refused = insert_device_row(*db_, &other, 1, "dev-1", "Stolen");
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_FALSE(*refused);
  EXPECT_EQ(row_of("dev-1"), "1|Studio PC|{\"cpu_cores\":8}") << "another account's sighting is refused";
}

TEST_F(DevicesTest, UpsertForAnUnknownAccountFails) {
  RequestContext stranger;
  stranger.account_id = 42;
  auto status = upsert_device_row(*db_, &stranger, 1, "dev-9", "Phone", "{}");
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().message.find("FOREIGN KEY"), std::string::npos) << status.error().message;
}

TEST_F(DevicesTest, RepairRenamesOnlyPlaceholderRows) {
  struct Case {
    const char* stored;
    const char* after;
  };
  // The row repair covers blank, localhost, localhost.* and unknown; other placeholder words in a
  // row stay until the row is next written.
  const Case cases[] = {
      {"", "Studio PC"},
      {"   ", "Studio PC"},
      {"Localhost.local", "Studio PC"},
      {" LOCALHOST ", "Studio PC"},
      {"Unknown", "Studio PC"},
      {"null", "null"},
      {"Kitchen laptop", "Kitchen laptop"},
  };
  ASSERT_TRUE(upsert_device_row(*db_, nullptr, 1, "dev-1", "x", "{}").has_value());
  ASSERT_TRUE(upsert_device_row(*db_, nullptr, 1, "dev-2", "localhost", "{}").has_value());
  for (const auto& c : cases) {
    set_name("dev-1", c.stored);
    repair_device_name(*db_, nullptr, 1, " dev-1 ", "Studio PC");
    EXPECT_EQ(row_of("dev-1"), std::string("1|") + c.after + "|{}") << "'" << c.stored << "'";
  }
  EXPECT_EQ(row_of("dev-2"), "1|localhost|{}") << "other devices are left alone";
}

TEST_F(DevicesTest, RepairReplacesAPlaceholderSavedInSettingsAndSaysSo) {
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "device_name", "localhost").has_value());
  log::Capture capture;
  RequestContext as2;
  as2.account_id = 2;
  repair_device_name(*db_, &as2, 1, "", "Studio \"PC\"");
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "device_name"), "Studio \"PC\"") << "device_name is device-wide";
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].stream, log::Stream::out);
  EXPECT_EQ(lines[0].text,
            "[Sivo] This device had saved its name as \"localhost\"; it is \"Studio \\\"PC\\\"\"");
}

TEST_F(DevicesTest, RepairLeavesProperNamesAndPlaceholderNewNamesAlone) {
  struct Case {
    const char* saved;  // nullptr: no device_name setting
    const char* new_name;
  };
  const Case cases[] = {
      {"Kitchen laptop", "Studio PC"}, {nullptr, "Studio PC"}, {"localhost", "unknown"}, {"localhost", "  "}};
  for (const auto& c : cases) {
    {
      auto w = db_->lock_database_connection();
      exec_ok(w.get(), "DELETE FROM settings; DELETE FROM devices;");
    }
    if (c.saved) {
      ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "device_name", c.saved).has_value());
    }
    ASSERT_TRUE(upsert_device_row(*db_, nullptr, 1, "dev-1", "localhost", "{}").has_value());
    log::Capture capture;
    repair_device_name(*db_, nullptr, 1, "dev-1", c.new_name);
    EXPECT_TRUE(capture.lines().empty()) << c.new_name;
    EXPECT_EQ(get_setting(*db_, nullptr, 1, "device_name"),
              c.saved ? std::optional<std::string>(c.saved) : std::nullopt);
    const bool renamed = !is_placeholder_device_name(c.new_name);
    EXPECT_EQ(row_of("dev-1"), std::string("1|") + (renamed ? c.new_name : "localhost") + "|{}");
  }
}

}  // namespace
}  // namespace sivo::db
