// The choice of the operator's model and its port, on a real settings database and model folders.
#include "operator/model/operator_model_select.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/testing/db_fixtures.h"

namespace sivo::operator_ {
namespace {

TEST(ModelNames, SizesAndSmallModels) {
  EXPECT_EQ(model_params_billions("Qwen3-14B-Q4_K_M.gguf"), 14.0);
  EXPECT_EQ(model_params_billions("mixtral-8x7b [47b] v0.1"), 47.0);
  EXPECT_EQ(model_params_billions("qwen3:0.8b"), 0.8);
  EXPECT_EQ(model_params_billions("phi.gguf"), std::nullopt);
  // A word's own punctuation is no part of its size.
  EXPECT_EQ(model_params_billions("local model *30b* build"), 30.0);
  EXPECT_EQ(model_params_billions("coder 'mini 1.5b'"), 1.5);
  // The first word stating a size wins, not the largest; millions count too; zero states nothing.
  struct Case {
    const char* name;
    std::optional<double> billions;
  };
  const Case cases[] = {
      {"qwen3.5:35b-a3b", 35.0},         {"smollm-360m", 0.36},       {"llama-3.2-3b-instruct", 3.0},
      {"mixtral-8x7b", std::nullopt},    {"distill-7b-from-70b", 7.0}, {"model-0b-360m", 0.36},
  };
  for (const auto& c : cases) EXPECT_EQ(model_params_billions(c.name), c.billions) << c.name;
  EXPECT_TRUE(model_is_small_by_name("helper \"800m\" edition"));
  EXPECT_TRUE(model_is_small_by_name("qwen3:0.8b"));
  EXPECT_TRUE(model_is_small_by_name("Qwen2.5-1.5B-Instruct"));
  EXPECT_TRUE(model_is_small_by_name("tiny-800m"));
  EXPECT_FALSE(model_is_small_by_name("llama-3b"));
  EXPECT_FALSE(model_is_small_by_name("mystery-model.gguf"));
  // The first stated size decides, as the name's size does; a name stating none is small only by
  // a small-size word.
  EXPECT_TRUE(model_is_small_by_name("distill-1.5b-from-70b"));
  EXPECT_FALSE(model_is_small_by_name("tuned-7b-from-1b"));
  EXPECT_TRUE(model_is_small_by_name("model#1b"));
  EXPECT_FALSE(model_is_small_by_name("model#3b"));
  // A model up to about four billion parameters runs on the node's own cores: its code runs are
  // held to the small model's time limits.
  const std::pair<const char*, bool> bound[] = {{"smollm3-3b-q4_k_m.gguf", true},
                                                {"smollm2-1.7b-instruct-q4_k_m.gguf", true},
                                                {"phi-4-mini-3.8b", true},
                                                {"qwen2.5-7b-instruct", false},
                                                {"mystery-model.gguf", false}};
  for (const auto& [name, expected] : bound) EXPECT_EQ(model_is_time_bound_by_name(name), expected) << name;
}

class OperatorModelSelect : public db::testing::FreshDbTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(models_);
    std::filesystem::create_directories(more_);
  }
  void set(std::string_view key, std::string value) {
    ASSERT_TRUE(db::upsert_setting(*db_, nullptr, 1, key, value).has_value());
  }
  void file(const std::filesystem::path& folder, const std::string& name) {
    std::ofstream(folder / name) << "x";
  }
  OperatorModelSelectServices services() {
    return {*db_, nullptr, env_, scope_, true, {models_, more_}};
  }

  log::Capture capture_;
  std::filesystem::path models_ = dir_.path() / "models";
  std::filesystem::path more_ = dir_.path() / "more";
  MapEnv env_;
  providers::ProviderCallScope scope_;
  // The agents entry with id "operator" naming `model`.
  void set_agent(const std::string& model) {
    set("agents", nlohmann::json::array({{{"id", "operator"}, {"model", model}}}).dump());
  }
};

TEST_F(OperatorModelSelect, LargestSuitableFileWhenNothingIsSet) {
  file(models_, "Qwen3-8B-Q4_K_M.gguf");
  file(models_, "Qwen3-14B-Q4_K_M.gguf");
  file(models_, "flux-dev-12B.gguf");
  file(more_, "nomic-embed-137b.gguf");
  file(more_, "notes-70b.txt");
  EXPECT_EQ(select_operator_model(services()), "Qwen3-14B-Q4_K_M.gguf");
  EXPECT_TRUE(model_is_installed(services(), "qwen3-14b-q4_k_m.GGUF"));
  EXPECT_FALSE(model_is_installed(services(), "qwen3-32b.gguf"));
}

TEST_F(OperatorModelSelect, FirstHitWins) {
  file(models_, "Qwen3-8B-Q4_K_M.gguf");
  file(models_, "qwen3-0.8b-q8_0.gguf");
  set("operator_model", " missing-70b.gguf ");
  set("active_model", "qwen3-0.8b-q8_0.gguf");
  // Nothing installed but the files: the 8B file wins over the small active model.
  EXPECT_EQ(select_operator_model(services()), "Qwen3-8B-Q4_K_M.gguf");
  EXPECT_TRUE(capture_.contains(
      "[OperatorModelSelect] operator_model setting 'missing-70b.gguf' is not installed — falling through"));

  // Only a small file: the small active model is the last resort.
  std::filesystem::remove(models_ / "Qwen3-8B-Q4_K_M.gguf");
  EXPECT_EQ(select_operator_model(services()), "qwen3-0.8b-q8_0.gguf");

  set("active_model", "qwen3:32b");  // an Ollama tag counts as installed
  EXPECT_EQ(select_operator_model(services()), "qwen3:32b");

  set_agent("nowhere-9b.gguf");
  EXPECT_EQ(select_operator_model(services()), "qwen3:32b");
  EXPECT_TRUE(capture_.contains(
      "[OperatorModelSelect] agents[operator] model 'nowhere-9b.gguf' is not installed — falling through"));
  set_agent("QWEN3-0.8B-Q8_0.gguf");  // installed: the file name matches ignoring case
  EXPECT_EQ(select_operator_model(services()), "QWEN3-0.8B-Q8_0.gguf");
  // Another account's run reads its own agent list: the owner's operator entry is not its.
  OperatorModelSelectServices other = services();
  other.account = 2;
  EXPECT_EQ(select_operator_model(other), "qwen3:32b");
  ASSERT_TRUE(
      db::upsert_setting(*db_, nullptr, 2, "agents", R"([{"id":"operator","model":"qwen3-0.8b-q8_0.gguf"}])")
          .has_value());
  EXPECT_EQ(select_operator_model(other), "qwen3-0.8b-q8_0.gguf");
  EXPECT_EQ(select_operator_model(services()), "QWEN3-0.8B-Q8_0.gguf");

  scope_.enforced_model = " anthropic/claude-x ";
  EXPECT_EQ(select_operator_model(services()), "anthropic/claude-x");
}

TEST_F(OperatorModelSelect, ProviderModelsNeedAnEnabledProvider) {
  set("model_providers",
      R"([{"id":"acme","name":"A","api_url":"http://127.0.0.1:9","api_key":"","provider_type":"openai-compat","enabled":true,"models":[]},)"
      R"({"id":"off","name":"O","api_url":"http://127.0.0.1:9","api_key":"","provider_type":"openai-compat","enabled":false,"models":[]}])");
  EXPECT_TRUE(model_is_installed(services(), "acme/gpt-x"));
  EXPECT_FALSE(model_is_installed(services(), "off/gpt-x"));
  EXPECT_FALSE(model_is_installed(services(), "acme/"));
  EXPECT_TRUE(model_is_installed(services(), "  "));
}

TEST_F(OperatorModelSelect, PortOfTheOperatorModel) {
  std::vector<uint16_t> asked;
  bool ollama_up = true, operator_up = true;
  auto healthy = [&](uint16_t port) {
    asked.push_back(port);
    return port == 11434 ? ollama_up : operator_up;
  };
  set("operator_model", "qwen3:8b");
  EXPECT_EQ(resolve_operator_model_select(services(), 18080, 18081, healthy), 11434);
  ollama_up = false;
  EXPECT_EQ(resolve_operator_model_select(services(), 18080, 18081, healthy), 18081);
  EXPECT_TRUE(
      capture_.contains("[OperatorModelSelect] operator model 'qwen3:8b' is an Ollama tag but nothing serves "
                        "11434 on this device - "
                        "using the local llama-server lane"));
  operator_up = false;
  EXPECT_EQ(resolve_operator_model_select(services(), 18080, 18081, healthy), 18080);
  asked.clear();
  set("operator_model", "");
  EXPECT_EQ(resolve_operator_model_select(services(), 18080, 18080, healthy), 18080);
  EXPECT_TRUE(asked.empty());
}

TEST_F(OperatorModelSelect, SupportModelSetting) {
  EXPECT_EQ(resolve_support_model_setting(*db_, nullptr), "");
  set("operator_model", "op");
  set("active_model", " act ");
  EXPECT_EQ(resolve_support_model_setting(*db_, nullptr), "act");
  set("support_model", "  ");
  set("lightweight_model", "light");
  EXPECT_EQ(resolve_support_model_setting(*db_, nullptr), "light");
}

}  // namespace
}  // namespace sivo::operator_
