#include "app/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "app/testing/app_fixtures.h"
#include "db/database.h"

namespace sivo::app {
namespace {

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

bool is_uuid_v4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

TEST(DeviceId, CreatedOnceThenRead) {
  testing::TempDir tmp;
  const std::string id = load_or_create_device_id(tmp.path());
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(testing::read_file(tmp.path() / "device_id"), id);  // no line feed
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "device_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_or_create_device_id(tmp.path()), id);
}

TEST(DeviceId, TrimsAndReplacesBlankOrInvalid) {
  testing::TempDir tmp;
  write_file(tmp.path() / "device_id", "abc-123\n");
  EXPECT_EQ(load_or_create_device_id(tmp.path()), "abc-123");
  for (const std::string& bad : {std::string(""), std::string("  \n"), std::string("\xff\xfe")}) {
    write_file(tmp.path() / "device_id", bad);
    const std::string id = load_or_create_device_id(tmp.path());
    EXPECT_TRUE(is_uuid_v4(id));
    EXPECT_EQ(testing::read_file(tmp.path() / "device_id"), id);
  }
}

TEST(DeviceName, Cleaning) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"  Anna's Laptop  ", "Anna's Laptop"},
      {"Desk\x01top\x7f", "Desktop"},
      {"C1\xc2\x85name", "C1name"},
      {"localhost", std::nullopt},
      {"Localhost.localdomain", std::nullopt},
      {"  UNKNOWN ", std::nullopt},
      {"(none)", std::nullopt},
      {"", std::nullopt},
      {std::string(70, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_device_name(c.in), c.out) << "in='" << c.in << "'";
  }
  // Characters, not bytes: 70 two-byte letters are cut to 64 letters.
  std::string umlauts;
  for (int i = 0; i < 70; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(clean_device_name(umlauts)->size(), 128u);
}

TEST(DeviceName, SourcesInOrder) {
  testing::TempDir tmp;
  EXPECT_EQ(compute_device_name(MapEnv{{"SIVO_DEVICE_NAME", " Studio "}}, tmp.path()), "Studio");
  write_file(tmp.path() / "device_name", "From File\n");
  EXPECT_EQ(compute_device_name(MapEnv{{"SIVO_DEVICE_NAME", "localhost"}}, tmp.path()), "From File");
  // Without the env variable and the file the computer's name is used; it is never empty.
  std::filesystem::remove(tmp.path() / "device_name");
  EXPECT_FALSE(compute_device_name(MapEnv{}, tmp.path()).empty());
}

TEST(DeviceName, ReusedForSixtySeconds) {
  testing::TempDir tmp;
  DeviceNameResolver resolver;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.resolve(MapEnv{{"SIVO_DEVICE_NAME", "One"}}, tmp.path(), t0), "One");
  EXPECT_EQ(resolver.resolve(MapEnv{{"SIVO_DEVICE_NAME", "Two"}}, tmp.path(), t0 + std::chrono::seconds(59)),
            "One");
  EXPECT_EQ(resolver.resolve(MapEnv{{"SIVO_DEVICE_NAME", "Two"}}, tmp.path(), t0 + std::chrono::seconds(60)),
            "Two");
}

TEST(DeviceCapabilities, CompactAndOrdered) {
  EXPECT_EQ(device_capabilities(16, 32ULL << 30, "Desk", false),
            R"({"cpu_cores":16,"hostname":"Desk","ram_mb":32768})");
  EXPECT_EQ(device_capabilities(16, (32ULL << 30) + 1048575, "Desk", true),
            R"({"cpu_cores":16,"headless":true,"hostname":"Desk","ram_mb":32768})");
}

TEST(RegisterDevice, OwnerRowAndHeadlessMark) {
  testing::TempDir tmp;
  auto db = db::Database::open((tmp.path() / "sivora.db").string());
  ASSERT_TRUE(db.has_value()) << db.error().message;
  const int64_t owner = register_device_at_start(**db, "dev-1", "Studio", true);
  EXPECT_GE(owner, 1);
  auto conn = (*db)->lock_database_connection();
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn.get(),
                               "SELECT user_id, name, capabilities FROM devices WHERE device_id = 'dev-1'",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), owner);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))), "Studio");
  auto caps = nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
  sqlite3_finalize(st);
  EXPECT_EQ(caps["headless"], true);
  EXPECT_EQ(caps["hostname"], "Studio");
  EXPECT_GT(caps["cpu_cores"].get<int>(), 0);
}

}  // namespace
}  // namespace sivo::app
