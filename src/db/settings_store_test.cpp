#include "db/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "db/testing/db_fixtures.h"

namespace sivo::db {
namespace {

using namespace testing;  // the folder's test helpers

using Strings = std::vector<std::string>;

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : db_(open_or_die(dir_.file("sivora.db"))) { as5_.account_id = 5; }

  // A row written directly with a chosen time stamp, so ordering and refresh can be checked
  // without waiting for the clock.
  void put_row(int64_t owner, const std::string& key, const std::string& value,
               const std::string& updated_at) {
    auto w = db_->lock_database_connection();
    auto stmt = Statement::prepare(
        w.get(), "INSERT INTO settings (user_id, key, value, updated_at) VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(stmt.has_value());
    stmt->bind(1, owner).bind(2, key).bind(3, value).bind(4, updated_at);
    ASSERT_TRUE(stmt->run().has_value());
  }
  // "user_id:value" of every stored row of the key, by owner.
  Strings stored(const std::string& key) {
    auto w = db_->lock_database_connection();
    return query_column(
        w.get(), "SELECT user_id || ':' || value FROM settings WHERE key = '" + key + "' ORDER BY user_id");
  }
  Strings listed(const RequestContext* ctx, std::string_view prefix) {
    Strings out;
    for (const auto& r : query_settings_like(*db_, ctx, prefix)) out.push_back(r.key + "=" + r.value);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<Database> db_;
  RequestContext as5_;
};

TEST(SettingsOwner, DeviceWideKeysBelongToUserOne) {
  struct Case {
    const char* key;
    bool device_wide;
  };
  const Case cases[] = {
      {"jwt_secret", true},
      {"device_name", true},
      {"active_model", true},
      {"proactive_enabled", true},
      {"inference_limits", true},
      {"pool_probe", true},
      {"trusted_origins", true},
      {"username", true},
      {"local_password", true},
      {"local_password_ann", true},
      {"local_email_ann", true},
      {"local_passwordx", false},
      {"local_email", false},
      {"theme", false},
      {"Active_Model", false},
      {"", false},
      {"active_model ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_device_wide_setting(c.key), c.device_wide) << c.key;
    EXPECT_EQ(settings_owner_id(5, c.key), c.device_wide ? 1 : 5) << c.key;
    EXPECT_EQ(settings_owner_id(1, c.key), 1) << c.key;
  }
}

TEST_F(SettingsTest, DeviceWideKeysAreSharedByEveryAccount) {
  ASSERT_TRUE(upsert_setting(*db_, &as5_, 1, "active_model", "qwen").has_value());
  EXPECT_EQ(stored("active_model"), Strings{"1:qwen"});
  EXPECT_EQ(get_setting(*db_, &as5_, 1, "active_model"), "qwen");
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "active_model"), "qwen");
  EXPECT_EQ(get_setting(*db_, nullptr, 7, "active_model"), "qwen");
}

TEST_F(SettingsTest, AccountKeysAreTheAccountsOwn) {
  put_row(1, "theme", "dark", "2024-01-01 00:00:00");
  EXPECT_EQ(get_setting(*db_, &as5_, 1, "theme"), std::nullopt) << "user 1's account key is not account 5's";
  ASSERT_TRUE(upsert_setting(*db_, &as5_, 1, "theme", "light").has_value());
  EXPECT_EQ(stored("theme"), (Strings{"1:dark", "5:light"}));
  EXPECT_EQ(get_setting(*db_, &as5_, 1, "theme"), "light");
  EXPECT_EQ(get_setting(*db_, nullptr, 5, "theme"), "light") << "an explicit account is used as given";
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "theme"), "dark");
}

TEST_F(SettingsTest, SecondWriteReplacesTheValueAndRefreshesItsTime) {
  put_row(1, "theme", "dark", "2000-01-01 00:00:00");
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "theme", "light").has_value());
  EXPECT_EQ(stored("theme"), Strings{"1:light"});
  auto w = db_->lock_database_connection();
  EXPECT_GT(query_text(w.get(), "SELECT updated_at FROM settings WHERE key = 'theme'"),
            "2000-01-01 00:00:00");
}

TEST_F(SettingsTest, MissingOrNonTextValuesReadAsNothing) {
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "nothing_here"), std::nullopt);
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "empty", "").has_value());
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "empty"), "") << "an empty value is a value";
  {
    auto w = db_->lock_database_connection();
    exec_ok(w.get(), "INSERT INTO settings (user_id, key, value) VALUES (1, 'blob', x'01')");
  }
  EXPECT_EQ(read_setting_row(*db_, 1, "blob"), std::nullopt);
}

TEST_F(SettingsTest, ListingShowsTheAccountsRowsThenDeviceWideRowsNewestFirst) {
  put_row(5, "model_a", "five-old", "2024-01-01 00:00:00");
  put_row(5, "model_b", "five-new", "2024-01-02 00:00:00");
  put_row(1, "model_a", "owner-copy", "2024-01-03 00:00:00");   // account key of user 1: not account 5's
  put_row(1, "active_model", "shared", "2024-01-01 00:00:00");  // device-wide, though it does not match
  put_row(5, "active_model", "stale", "2024-01-05 00:00:00");   // a device-wide key stored under 5 is ignored
  put_row(1, "model_z", "dev", "2024-01-04 00:00:00");
  EXPECT_EQ(listed(&as5_, "model_"), (Strings{"model_b=five-new", "model_a=five-old"}));
  EXPECT_EQ(listed(&as5_, "active"), Strings{"active_model=shared"});
  EXPECT_EQ(listed(nullptr, "model_"), (Strings{"model_z=dev", "model_a=owner-copy"}));
  EXPECT_EQ(listed(&as5_, "MODEL_B"), Strings{"model_b=five-new"}) << "ASCII letters match in either case";
}

TEST_F(SettingsTest, ListingTakesThePrefixLiterally) {
  for (const char* key : {"a_b1", "axb2", "50%off", "50xoff", "back\\slash", "backXslash"})
    put_row(1, key, "v", "2024-01-01 00:00:00");
  struct Case {
    const char* prefix;
    Strings keys;
  };
  const Case cases[] = {
      {"a_b", {"a_b1=v"}},
      {"50%", {"50%off=v"}},
      {"back\\", {"back\\slash=v"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(nullptr, c.prefix), c.keys) << c.prefix;
}

TEST_F(SettingsTest, SecretsAreReadableByKeyButNeverListed) {
  for (const char* key : {"jwt_secret", "channel_webhook_secret", "local_password", "local_password_ann"})
    ASSERT_TRUE(upsert_setting(*db_, &as5_, 1, key, "s3cret").has_value());
  ASSERT_TRUE(upsert_setting(*db_, &as5_, 1, "local_email_ann", "ann@example.org").has_value());
  EXPECT_EQ(get_setting(*db_, &as5_, 1, "jwt_secret"), "s3cret");
  for (const RequestContext* ctx :
       {static_cast<const RequestContext*>(nullptr), static_cast<const RequestContext*>(&as5_)}) {
    EXPECT_EQ(listed(ctx, ""), Strings{"local_email_ann=ann@example.org"});
    EXPECT_TRUE(listed(ctx, "jwt").empty());
    EXPECT_TRUE(listed(ctx, "local_password").empty());
  }
}

TEST_F(SettingsTest, JsonIsStoredCompactly) {
  ASSERT_TRUE(save_setting_json(*db_, &as5_, "agents", nlohmann::json{{"a", 1}}).has_value());
  EXPECT_EQ(stored("agents"), Strings{"5:{\"a\":1}"});
  ASSERT_TRUE(save_setting_json(*db_, nullptr, "broken", nlohmann::json("\xff")).has_value());
  EXPECT_EQ(stored("broken"), Strings{"1:{}"}) << "text that cannot be serialised is stored as {}";
}

// Hot keys are answered from the cache, so a write through the store must reach the next read,
// whoever wrote it and whichever account reads it.
TEST_F(SettingsTest, WritesAreSeenByTheNextRead) {
  for (const char* key : {"active_model", "operator_model", "theme"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(get_setting(*db_, nullptr, 1, key), std::nullopt);
    for (const char* value : {"one.gguf", "two.gguf", ""}) {
      ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, key, value).has_value());
      EXPECT_EQ(get_setting(*db_, nullptr, 1, key), value);
      EXPECT_EQ(read_setting_row(*db_, 1, key), value);
    }
  }
  // A device-wide hot key written on behalf of another account is the owner's row too.
  EXPECT_EQ(get_setting(*db_, &as5_, 1, "active_model"), "");
  ASSERT_TRUE(upsert_setting(*db_, &as5_, 5, "active_model", "five.gguf").has_value());
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "active_model"), "five.gguf");
}

TEST_F(SettingsTest, OnlyHotKeysAreKeptInMemory) {
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "active_model", "a.gguf").has_value());
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "theme", "dark").has_value());
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "active_model"), "a.gguf");
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "theme"), "dark");
  {
    auto w = db_->lock_database_connection();
    exec_ok(w.get(), "UPDATE settings SET value = 'changed behind the store'");
  }
  // The hot key skips the database until the store writes it; any other key reads the row.
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "active_model"), "a.gguf");
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "theme"), "changed behind the store");
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "operator_model", "b.gguf").has_value());
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "active_model"), "changed behind the store");
}

// The cache-only read answers what get_setting answers once the cache holds the row, and nothing
// before the first read, after a write, or for a key the cache never keeps.
TEST_F(SettingsTest, KeptReadsAnswerOnlyFromTheCache) {
  using Kept = std::optional<std::optional<std::string>>;
  EXPECT_EQ(find_kept_setting(*db_, nullptr, 1, "active_model"), Kept());
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "active_model"), std::nullopt);
  EXPECT_EQ(find_kept_setting(*db_, nullptr, 1, "active_model"), Kept(std::optional<std::string>()));
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "active_model", "a.gguf").has_value());
  EXPECT_EQ(find_kept_setting(*db_, nullptr, 1, "active_model"), Kept());
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "active_model"), "a.gguf");
  EXPECT_EQ(find_kept_setting(*db_, nullptr, 1, "active_model"), Kept("a.gguf"));
  // Another account reads the device-wide row of user 1.
  EXPECT_EQ(find_kept_setting(*db_, &as5_, 5, "active_model"), Kept("a.gguf"));
  ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "theme", "dark").has_value());
  EXPECT_EQ(get_setting(*db_, nullptr, 1, "theme"), "dark");
  EXPECT_EQ(find_kept_setting(*db_, nullptr, 1, "theme"), Kept());
}

TEST(SettingsCache, AReadThatOverlappedAWriteIsNotKept) {
  SettingsCache cache;
  const uint64_t before = cache.generation();
  cache.forget_all();  // a write committed while the read was under way
  cache.keep(1, "active_model", "old.gguf", before);
  EXPECT_EQ(cache.find(1, "active_model"), std::nullopt);
  cache.keep(1, "active_model", "new.gguf", cache.generation());
  EXPECT_EQ(cache.find(1, "active_model"), std::optional<std::optional<std::string>>("new.gguf"));
  cache.keep(2, "active_model", std::nullopt, cache.generation());
  // Known to hold no row: a cached answer (outer value present) that is empty.
  const auto none = cache.find(2, "active_model");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
}

// Readers that fill the cache while a writer writes must never leave an old value behind: the
// writer reads each value back right after writing it.
TEST_F(SettingsTest, ConcurrentReadersNeverHideAWrite) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) get_setting(*db_, nullptr, 1, "active_model");
    });
  for (int i = 0; i < 200; ++i) {
    const std::string value = "m" + std::to_string(i);
    ASSERT_TRUE(upsert_setting(*db_, nullptr, 1, "active_model", value).has_value());
    ASSERT_EQ(get_setting(*db_, nullptr, 1, "active_model"), value);
  }
  stop = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace sivo::db
