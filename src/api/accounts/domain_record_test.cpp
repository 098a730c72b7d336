// The domain record's tunnel token: sealed when it is a text in clear, left alone otherwise, never
// stored in clear when no vault is at hand; the start's pass over every account's stored record.
#include "api/accounts/domain_record.h"

#include <gtest/gtest.h>

#include "core/testing/temp_dir.h"
#include "db/settings_store.h"

namespace sivo::api::accounts {
namespace {

using nlohmann::json;
using providers::ProviderKeyVault;

struct SealCase {
  const char* name;
  json record;
  bool with_vault;
  bool ok;
  // What the token opens to afterwards; null: the record is unchanged.
  json opens_to;
};

TEST(DomainRecord, SealsOnlyATokenInClearAndNeverKeepsOneWithoutAVault) {
  sivo::testing::TempDir dir;
  const Result<ProviderKeyVault> vault = ProviderKeyVault::open(dir.path());
  ASSERT_TRUE(vault.has_value()) << vault.error().message;
  const Result<ProviderKeyVault> none = fail("no data folder for the provider key file");
  const std::string already = vault->seal("kept-token").value();
  const SealCase cases[] = {
      {"clear token", {{"cf_token", "tok-1"}, {"method", "cloudflare"}}, true, true, "tok-1"},
      {"sealed token", {{"cf_token", already}}, true, true, nullptr},
      {"empty token", {{"cf_token", ""}}, true, true, nullptr},
      {"number token", {{"cf_token", 42}}, true, true, nullptr},
      {"no token", {{"method", "none"}}, true, true, nullptr},
      {"not an object", json::array({"cf_token"}), true, true, nullptr},
      {"clear token without a vault", {{"cf_token", "tok-2"}}, false, false, nullptr},
      {"sealed token without a vault", {{"cf_token", already}}, false, true, nullptr},
      {"empty token without a vault", {{"cf_token", ""}}, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = c.record;
    const Status sealed = seal_tunnel_token(record, c.with_vault ? vault : none);
    EXPECT_EQ(sealed.has_value(), c.ok);
    if (c.opens_to.is_null()) {
      EXPECT_EQ(record, c.record);
      continue;
    }
    const std::string stored = record.value("cf_token", "");
    EXPECT_TRUE(ProviderKeyVault::is_sealed(stored)) << stored;
    EXPECT_EQ(vault->unseal(stored).value_or(""), c.opens_to.get<std::string>());
    EXPECT_EQ(record.value("method", json()), c.record.value("method", json()));
  }
}

TEST(DomainRecord, AnswersNeverShowTheToken) {
  EXPECT_EQ(shown_domain_record({{"cf_token", "enc:v1:abc"}, {"domain", "box.example"}}),
            (json{{"domain", "box.example"}}));
  EXPECT_EQ(shown_domain_record(json::object()), json::object());
}

// Every account's record is looked at once: a token in clear is sealed and written back, all else
// stays byte for byte; a second pass finds nothing to do.
TEST(DomainRecord, TheStartSealsEveryAccountsClearTokenOnce) {
  sivo::testing::TempDir dir;
  auto opened = db::Database::open(dir.file("sivora.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  db::Database& database = **opened;
  const Result<ProviderKeyVault> vault = ProviderKeyVault::open(dir.path());
  ASSERT_TRUE(vault.has_value()) << vault.error().message;
  const std::string sealed = vault->seal("sam-token").value();
  const std::vector<std::pair<int64_t, std::string>> rows = {
      {1, R"({"cf_token":"owner-token","allow_lan_discovery":true})"},
      {2, json{{"cf_token", sealed}}.dump()},
      {3, R"({"method":"none"})"},
      {4, "not json"},
      {5, R"({"cf_token":"robin-token"})"},
  };
  for (const auto& [owner, text] : rows) {
    RequestContext ctx;
    ctx.account_id = owner;
    ASSERT_TRUE(db::upsert_setting(database, &ctx, owner, "domain_settings", text));
  }
  db::SettingsKeyLocks locks;
  const Result<int> first = seal_stored_tunnel_tokens(database, locks, vault);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(*first, 2);
  const std::map<int64_t, std::string> opens_to = {{1, "owner-token"}, {5, "robin-token"}};
  for (const auto& [owner, text] : rows) {
    SCOPED_TRACE(owner);
    const std::string now = db::read_setting_row(database, owner, "domain_settings").value_or("");
    if (!opens_to.contains(owner)) {
      EXPECT_EQ(now, text);
      continue;
    }
    const json record = json::parse(now);
    EXPECT_EQ(now.find(opens_to.at(owner)), std::string::npos) << now;
    EXPECT_EQ(vault->unseal(record.value("cf_token", "")).value_or(""), opens_to.at(owner));
  }
  EXPECT_EQ(
      json::parse(db::read_setting_row(database, 1, "domain_settings").value_or("{}"))["allow_lan_discovery"],
      true);
  EXPECT_EQ(seal_stored_tunnel_tokens(database, locks, vault).value_or(-1), 0);

  // Without a vault a token in clear stays where it is and the pass says why.
  ASSERT_TRUE(db::upsert_setting(database, nullptr, 1, "domain_settings", R"({"cf_token":"again"})"));
  const Result<int> refused = seal_stored_tunnel_tokens(database, locks, fail("no key file"));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(db::read_setting_row(database, 1, "domain_settings").value_or(""), R"({"cf_token":"again"})");
}

}  // namespace
}  // namespace sivo::api::accounts
