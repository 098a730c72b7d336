// Provider records, specs and fallback chains: JSON forms, preset merging on a real database,
// spec splitting and the fallback map rules.
#include "providers/model_provider.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/model_ref.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"
#include "providers/provider_fallbacks.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

class ProviderStoreTest : public db::testing::FreshDbTest {
 protected:
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, kOwnerAccountId, key, value).has_value());
  }
  std::vector<std::string> ids(const std::vector<ModelProvider>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.id);
    return out;
  }
  MapEnv env_;
};

TEST(ModelProviderJson, RoundTripKeepsFieldOrder) {
  ModelProvider p{"acme", "Acme", "https://api.acme.test/v1", "sk-1", "openai-compat", true, {"a", "b"}};
  auto j = provider_to_json(p);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "api_url", "api_key", "provider_type", "enabled",
                                            "models"}));
  auto back = parse_provider_list(dump_provider_list({p}));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), p);
}

TEST(ModelProviderJson, EveryFieldIsRequiredWithItsType) {
  const json good = {{"id", "x"},
                     {"name", "X"},
                     {"api_url", "u"},
                     {"api_key", ""},
                     {"provider_type", "ollama"},
                     {"enabled", true},
                     {"models", json::array()},
                     {"extra", 1}};
  EXPECT_TRUE(provider_from_json(good).has_value());
  for (const char* key : {"id", "name", "api_url", "api_key", "provider_type", "enabled", "models"}) {
    json missing = good;
    missing.erase(key);
    EXPECT_FALSE(provider_from_json(missing).has_value()) << key;
    json wrong = good;
    wrong[key] = 7;
    EXPECT_FALSE(provider_from_json(wrong).has_value()) << key;
  }
}

TEST_F(ProviderStoreTest, NoStoredListGivesFourPresetsFirstTwoEnabled) {
  auto list = load_model_providers(*db_, nullptr, env_, 18080);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"llama-server", "ollama", "vllm", "sglang"}));
  EXPECT_TRUE(list[0].enabled);
  EXPECT_TRUE(list[1].enabled);
  EXPECT_FALSE(list[2].enabled);
  EXPECT_EQ(list[1].api_url, "http://127.0.0.1:11434");
  EXPECT_EQ(list[2].api_url, "http://127.0.0.1:18180/v1");
  EXPECT_EQ(list[3].models.size(), 2u);
  EXPECT_TRUE(list[0].api_url.starts_with("http://127.0.0.1:"));
}

TEST_F(ProviderStoreTest, StoredEntriesFillGapsFromPresets) {
  store(kModelProvidersSetting, R"([
    {"id":"acme","name":"Acme","api_url":"https://a.test","api_key":"k","provider_type":"anthropic","enabled":true,"models":[]},
    {"id":"ollama","name":" ","api_url":"http://10.0.0.2:9999","api_key":"","provider_type":"ollama","enabled":false,"models":[]},
    {"id":"vllm","name":"Mine","api_url":"","api_key":"","provider_type":"","enabled":true,"models":[]}])");
  auto list = load_model_providers(*db_, nullptr, env_, 18080);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"acme", "ollama", "vllm", "llama-server", "sglang"}));
  EXPECT_EQ(list[1].name, "Ollama (Local)");
  EXPECT_EQ(list[1].api_url, "http://10.0.0.2:9999");
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(list[2].name, "Mine");
  EXPECT_EQ(list[2].api_url, "http://127.0.0.1:18180/v1");
  EXPECT_EQ(list[2].provider_type, "openai-compat");
  EXPECT_EQ(list[2].models.size(), 2u);
  EXPECT_TRUE(list[2].enabled);

  env_.set("SIVO_OLLAMA_PORT", " 11500 ");
  list = load_model_providers(*db_, nullptr, env_, 18080);
  EXPECT_EQ(list[1].api_url, "http://127.0.0.1:11500");
}

TEST_F(ProviderStoreTest, OneMalformedEntryHidesAllStoredProviders) {
  store(kModelProvidersSetting, R"([
    {"id":"acme","name":"Acme","api_url":"u","api_key":"k","provider_type":"anthropic","enabled":true,"models":[]},
    {"id":"bad","name":"B","api_url":"u","api_key":"k","provider_type":"anthropic","models":[]}])");
  auto list = load_model_providers(*db_, nullptr, env_, 18080);
  EXPECT_EQ(ids(list), (std::vector<std::string>{"llama-server", "ollama", "vllm", "sglang"}));
}

// Loading leaves keys as stored: a sealed key is opened only by the call that sends it.
TEST_F(ProviderStoreTest, LoadedRecordsKeepTheirStoredKeys) {
  store(kModelProvidersSetting, R"([
    {"id":"acme","name":"Acme","api_url":"u","api_key":"enc:v1:abc","provider_type":"anthropic","enabled":true,"models":[]},
    {"id":"old","name":"B","api_url":"u","api_key":"plain","provider_type":"anthropic","enabled":true,"models":[]}])");
  auto list = load_model_providers(*db_, nullptr, env_, 18080);
  EXPECT_EQ(list[0].api_key, "enc:v1:abc");
  EXPECT_EQ(list[1].api_key, "plain");
}

TEST(ModelSpec, SplitMatchAndClassify) {
  EXPECT_EQ(split_provider_model("openrouter/meta/llama-3"),
            std::make_pair(std::string("openrouter"), std::string("meta/llama-3")));
  EXPECT_EQ(split_provider_model("qwen3:8b"), std::make_pair(std::string("ollama"), std::string("qwen3:8b")));
  EXPECT_TRUE(model_ids_match("qwen3:8b", "ollama/qwen3:8b"));
  EXPECT_FALSE(model_ids_match("ollama/qwen3:8b", "qwen3:8b"));
  EXPECT_TRUE(model_ids_match(" a ", "a"));

  struct Case {
    const char* id;
    bool local;
  };
  for (auto c : {Case{"", true}, Case{"qwen3:8b", true}, Case{"m.gguf", true}, Case{"ollama/x", true},
                 Case{"llama-server/x", true}, Case{"openai/gpt", false}, Case{"acme/x.gguf", true}}) {
    EXPECT_EQ(is_local_model_id(c.id), c.local) << c.id;
  }
  EXPECT_EQ(strip_engine_prefix(" ollama/ Qwen3:8B "), "qwen3:8b");
  EXPECT_EQ(strip_engine_prefix("Acme/X"), "acme/x");
  for (const char* w : {"llama-server", "ollama", "vllm", "sglang"}) EXPECT_TRUE(is_local_engine_kind(w));
  EXPECT_FALSE(is_local_engine_kind("openai"));
}

TEST(ModelSpec, ShortRefBecomesSlashFormOnlyForEnabledProviders) {
  std::vector<ModelProvider> providers{{"acme", "A", "u", "", "openai-compat", true, {}},
                                       {"off", "O", "u", "", "openai-compat", false, {}}};
  EXPECT_EQ(split_provider_model_ref(" acme:big-model ", providers), "acme/big-model");
  EXPECT_EQ(split_provider_model_ref("qwen3:8b", providers), "qwen3:8b");
  EXPECT_EQ(split_provider_model_ref("off:x", providers), "off:x");
  EXPECT_EQ(split_provider_model_ref("acme:a:b", providers), "acme:a:b");
  EXPECT_FALSE(find_enabled_provider(providers, "off").has_value());
}

TEST(ModelSpec, UnavailableMessage) {
  EXPECT_EQ(
      operator_model_unavailable_message(" m ", " broke "),
      "The configured model `m` isn't working right now. broke Open Models: dashboard.html?tab=models or "
      "Agents: dashboard.html?tab=agents to repair it.");
  EXPECT_EQ(
      operator_model_unavailable_message("", ""),
      "The configured Operator model isn't working right now. Open Models: dashboard.html?tab=models or "
      "Agents: dashboard.html?tab=agents to repair it.");
}

TEST(ProviderFallbacks, ChainFollowsSpecProviderAndDefault) {
  auto map = parse_provider_fallback_map(json{
      {"default", "anthropic/claude-x"}, {"openai", json::array({" ", "openai/gpt-b", 3, "openai/gpt-a"})}});
  EXPECT_EQ(build_model_fallback_chain(" openai/gpt-a ", map),
            (std::vector<std::string>{"openai/gpt-a", "openai/gpt-b", "anthropic/claude-x"}));
  EXPECT_TRUE(build_model_fallback_chain("qwen3:8b", map).empty());
  auto bare = parse_provider_fallback_map(json::array({"a/b", "", "bare"}));
  EXPECT_EQ(bare.at("default"), (std::vector<std::string>{"a/b", "bare"}));
  EXPECT_EQ(build_model_fallback_chain("x/y", bare), (std::vector<std::string>{"x/y", "a/b"}));
  EXPECT_TRUE(parse_provider_fallback_map(json(5)).empty());
  // Keys saved lower-cased serve a spec written with capitals; a key as written is taken first.
  const auto saved = parse_provider_fallback_map(
      json{{"openai/gpt-a", "openai/gpt-c"}, {"openai", "openai/gpt-b"}, {"OpenAI/gpt-z", "openai/gpt-d"}});
  EXPECT_EQ(build_model_fallback_chain("OpenAI/GPT-A", saved),
            (std::vector<std::string>{"OpenAI/GPT-A", "openai/gpt-c", "openai/gpt-b"}));
  EXPECT_EQ(build_model_fallback_chain("OpenAI/gpt-z", saved),
            (std::vector<std::string>{"OpenAI/gpt-z", "openai/gpt-d", "openai/gpt-b"}));
}

TEST_F(ProviderStoreTest, FallbackMapFromSettingThenAppSettings) {
  EXPECT_TRUE(load_provider_fallbacks(*db_, nullptr).empty());
  store("app_settings", R"({"provider_fallbacks":{"default":["a/b"]}})");
  EXPECT_EQ(load_provider_fallbacks(*db_, nullptr).at("default").front(), "a/b");
  store(kProviderFallbacksSetting, "not json");
  EXPECT_EQ(load_provider_fallbacks(*db_, nullptr).count("default"), 1u);
  store(kProviderFallbacksSetting, R"(["c/d"])");
  EXPECT_EQ(load_provider_fallbacks(*db_, nullptr).at("default").front(), "c/d");
}

// The reader keys a map as the save route does: a list kept in `app_settings` under a padded,
// capitalised provider id serves a call written in lower case, and of two names giving one key
// the later in byte order wins.
TEST_F(ProviderStoreTest, AnAppSettingsMapIsKeyedAsTheSaveRouteKeysIt) {
  store("app_settings",
        R"({"provider_fallbacks":{" OpenAI ":["anthropic/claude-x"],"Acme":["one/a"],"acme":["two/b"]}})");
  const ProviderFallbackMap map = load_provider_fallbacks(*db_, nullptr);
  EXPECT_EQ(build_model_fallback_chain("openai/gpt-a", map),
            (std::vector<std::string>{"openai/gpt-a", "anthropic/claude-x"}));
  EXPECT_EQ(map, (ProviderFallbackMap{{"acme", {"two/b"}}, {"openai", {"anthropic/claude-x"}}}));
}

}  // namespace
}  // namespace sivo::providers
