#include "providers/provider_registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

TEST(MaskApiKey, Lengths) {
  struct Case {
    std::string key;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "****"},
      {"123456789", "****"},
      {"123456789abcdef", "****"},
      {"123456789abcdefg", "1234****defg"},
      {"sk-proj-0123456789abcdefghijklmnopqrstuvw", "sk-p****tuvw"},
      // Fifteen characters in 23 bytes: still masked whole; sixteen show their ends.
      {"\xc3\xa9\xc3\xa9\xc3\xa9xyz\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "abcd",
       "****"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9xyz\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
       "abcde",
       "\xc3\xa9\xc3\xa9****bcde"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_api_key(c.key), c.shown) << c.key;
}

// The addresses a save accepts: the owner's records may name anything (a local engine is a real
// use); another account's enabled record only an outside address, however loopback, the private
// network or the node itself are spelled. Names resolve through a fixed table.
TEST(ProviderAddressRefusal, OnlyTheOwnerNamesAddressesInsideTheMachine) {
  const std::string node_port = "8787";
  OutboundPolicy policy;
  policy.resolver = [](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
    if (host == "localhost") return std::vector<IpAddress>{*parse_ip_address("127.0.0.1")};
    if (host == "inside.example") return std::vector<IpAddress>{*parse_ip_address("10.1.2.3")};
    if (host == "api.example.com") return std::vector<IpAddress>{*parse_ip_address("93.184.216.34")};
    return std::unexpected(std::string("no such host"));
  };
  const std::vector<std::string> inside = {
      "http://0x7f000001:9/v1",
      "http://2130706433:9/v1",
      "http://0177.0.0.1:9/v1",
      "http://127.1:9/v1",
      "http://127.0.0.1:" + node_port + "/v1",
      "http://[::1]:9/v1",
      "http://[::ffff:127.0.0.1]:9/v1",
      "http://[::]:9/v1",
      "http://0.0.0.0:9/v1",
      "http://localhost:9/v1",
      "http://user@127.0.0.1:9/v1",
      "http://user:pw@0x7f.1:9/v1",
      "http://evil.example#@127.0.0.1:9/v1",
      "http://127.0.0.1:9#@api.example.com/v1",
      "https://10.0.0.1/v1",
      "http://192.168.1.20:11434",
      "http://172.16.0.5/v1",
      "http://100.64.0.1/v1",
      "http://169.254.169.254/latest",
      "http://inside.example/v1",
      "http://printer.local/v1",
      "file:///etc/passwd",
      "gopher://127.0.0.1:9/",
  };
  for (const auto& url : inside) {
    ModelProvider record{"custom", "Custom", url, "", "openai-compat", true, {}};
    EXPECT_EQ(provider_address_refusal(record, policy), std::nullopt) << "the owner may name " << url;
    record.account_id = 2;
    EXPECT_NE(provider_address_refusal(record, policy), std::nullopt) << "another account named " << url;
  }
  // Allowed to anyone: outside addresses, a name that does not resolve yet (each call is screened
  // after its own lookup), no address, and a disabled record (never called).
  struct Case {
    std::string url;
    bool enabled;
  };
  const Case allowed[] = {
      {"https://api.example.com/v1", true},
      {"https://93.184.216.34/v1", true},
      {"https://not-yet.example/v1", true},
      {"https://user@api.example.com/v1", true},
      {"", true},
      {"http://127.0.0.1:11434", false},
  };
  for (const auto& c : allowed) {
    ModelProvider record{"custom", "Custom", c.url, "", "openai-compat", c.enabled, {}};
    record.account_id = 2;
    EXPECT_EQ(provider_address_refusal(record, policy), std::nullopt) << c.url;
  }
}

TEST(ReadProviderSaveRequest, LenientMembers) {
  const auto r = read_provider_save_request(json{{"id", "acme"},
                                                 {"enabled", "no"},
                                                 {"models", json::array({"m1", 3, "m1", ""})},
                                                 {"provider_type", "x"}});
  EXPECT_EQ(r.id, "acme");
  EXPECT_EQ(r.name, "acme");
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.models, (std::vector<std::string>{"m1", "m1", ""}));
  EXPECT_EQ(r.provider_type, "x");
  EXPECT_EQ(read_provider_save_request(json{{"id", 5}}).id, "");
  EXPECT_EQ(read_provider_save_request(json{{"id", "a"}}).provider_type, "openai-compat");
}

TEST(BuildSavedProvider, PresetsAndCustomRecords) {
  ProviderSaveRequest openai{.id = "openai", .name = "Mine", .api_key = "k", .provider_type = "google"};
  const auto o = build_saved_provider(openai, 18080);
  EXPECT_EQ(o.name, "OpenAI");
  EXPECT_EQ(o.provider_type, "openai-compat");
  EXPECT_TRUE(o.api_url.ends_with("/v1"));
  EXPECT_EQ(o.models.size(), 4u);
  EXPECT_EQ(o.api_key, "k");

  EXPECT_EQ(build_saved_provider({.id = "glm"}, 18080).provider_type, "anthropic");
  EXPECT_TRUE(build_saved_provider({.id = "openrouter"}, 18080).api_url.ends_with("/api/v1"));

  const auto ollama =
      build_saved_provider({.id = "ollama", .api_key = "secret", .enabled = true, .models = {"m"}}, 18080);
  EXPECT_EQ(ollama.api_key, "");
  EXPECT_TRUE(ollama.models.empty());
  EXPECT_EQ(ollama.api_url, "http://127.0.0.1:11434");
  EXPECT_EQ(build_saved_provider({.id = "llama-server"}, 18090).api_url, "http://127.0.0.1:18090");

  const auto vllm = build_saved_provider({.id = "vllm", .enabled = false}, 18080);
  EXPECT_EQ(vllm.models.size(), 2u);
  EXPECT_FALSE(vllm.enabled);

  const auto custom =
      build_saved_provider(read_provider_save_request(json{{"id", "acme"}, {"provider_type", "odd"}}), 18080);
  EXPECT_EQ(custom.name, "acme");
  EXPECT_EQ(custom.provider_type, "odd");

  EXPECT_EQ(openrouter_provider_preset("").enabled, false);
  EXPECT_EQ(openrouter_provider_preset("k").enabled, true);
}

TEST(UpsertProvider, KeepsPositionAndStoredKey) {
  std::vector<ModelProvider> list = {{.id = "a", .api_key = "stored"}, {.id = "b"}};
  upsert_provider(list, {.id = "a", .name = "new"});
  upsert_provider(list, {.id = "c"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "new");
  EXPECT_EQ(list[0].api_key, "stored");
  EXPECT_EQ(list[2].id, "c");
  upsert_provider(list, {.id = "a", .api_key = "replaced"});
  EXPECT_EQ(list[0].api_key, "replaced");
}

class ProviderStorage : public db::testing::FreshDbTest {
 protected:
  MapEnv env_;
};

TEST_F(ProviderStorage, StoredValueHoldsOnlySealedKeys) {
  auto vault = ProviderKeyVault::open(dir_.path());
  ASSERT_TRUE(vault.has_value());
  const std::string key = "sk-live-secret-value-123456";
  auto list = load_stored_providers(*db_, nullptr, env_, 18080);
  upsert_provider(list, build_saved_provider({.id = "openai", .api_key = key, .enabled = true}, 18080));
  ASSERT_TRUE(save_model_providers(*db_, nullptr, list, &*vault).has_value());

  const auto raw = db::get_setting(*db_, nullptr, kOwnerAccountId, kModelProvidersSetting);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->find("secret-value"), std::string::npos) << *raw;

  // The loaded record keeps the key sealed; the call path opens it through the vault.
  const auto openai = find_enabled_provider(load_model_providers(*db_, nullptr, env_, 18080), "openai");
  ASSERT_TRUE(openai.has_value());
  EXPECT_TRUE(ProviderKeyVault::is_sealed(openai->api_key));
  EXPECT_EQ(usable_api_key(*openai, vault).value(), key);

  // Saving the sealed list again neither re-seals nor loses the key.
  ASSERT_TRUE(
      save_model_providers(*db_, nullptr, load_stored_providers(*db_, nullptr, env_, 18080), &*vault));
  EXPECT_EQ(usable_api_key(*find_enabled_provider(load_model_providers(*db_, nullptr, env_, 18080), "openai"),
                           vault),
            key);
}

TEST_F(ProviderStorage, NoVaultRefusesToStoreAKeyInClear) {
  std::vector<ModelProvider> list = {
      {.id = "x", .api_key = "plain-secret", .provider_type = "openai-compat"}};
  auto saved = save_model_providers(*db_, nullptr, list, nullptr);
  ASSERT_FALSE(saved.has_value());
  EXPECT_FALSE(db::get_setting(*db_, nullptr, kOwnerAccountId, kModelProvidersSetting).has_value());
  list[0].api_key.clear();
  EXPECT_TRUE(save_model_providers(*db_, nullptr, list, nullptr).has_value());
}

}  // namespace
}  // namespace sivo::providers
