#include "operator/text/request/model_control.h"

#include <gtest/gtest.h>

namespace sivo::operator_ {
namespace {

struct ChoiceCase {
  const char* request;
  const char* reference;  // nullptr: no choice
  ModelTarget target;
};

std::optional<ModelSwitchChoice> provider_choice(std::string_view request) {
  auto parsed = parse_provider_control(request);
  if (auto* choice = std::get_if<ModelSwitchChoice>(&parsed)) return *choice;
  return std::nullopt;
}

// What the dispatch does with a sentence: the provider parse first, the model parse when it finds
// nothing.
std::optional<ModelSwitchChoice> either_choice(std::string_view request) {
  auto parsed = parse_provider_control(request);
  if (std::holds_alternative<ProviderRecord>(parsed)) return std::nullopt;
  if (auto* choice = std::get_if<ModelSwitchChoice>(&parsed)) return *choice;
  return parse_model_control(request);
}

TEST(ProviderControlParse, AConnectSentenceWithAKeyGivesThePresetAndTheKeyAsWritten) {
  auto parsed = parse_provider_control("Connect to OpenRouter with key sk-or-v1-AbC123xyz please");
  ASSERT_TRUE(std::holds_alternative<ProviderRecord>(parsed));
  const auto& r = std::get<ProviderRecord>(parsed);
  EXPECT_EQ(r.id, "openrouter");
  EXPECT_EQ(r.name, "OpenRouter");
  EXPECT_EQ(r.api_url, "https://openrouter.ai/api/v1");
  EXPECT_EQ(r.api_key, "sk-or-v1-AbC123xyz");
  EXPECT_EQ(r.type, "openai-compat");

  auto anthropic = parse_provider_control("add anthropic provider, api key: \"sk-ant-Key9\"");
  ASSERT_TRUE(std::holds_alternative<ProviderRecord>(anthropic));
  EXPECT_EQ(std::get<ProviderRecord>(anthropic).api_key, "sk-ant-Key9");
  EXPECT_EQ(std::get<ProviderRecord>(anthropic).type, "anthropic");

  auto other = parse_provider_control("connect to MyCloud with this key abcdef123");
  ASSERT_TRUE(std::holds_alternative<ProviderRecord>(other));
  EXPECT_EQ(std::get<ProviderRecord>(other).id, "mycloud");
  EXPECT_EQ(std::get<ProviderRecord>(other).name, "MyCloud");
  EXPECT_EQ(std::get<ProviderRecord>(other).api_url, "");
}

TEST(ProviderControlParse, AQuestionOrAMissingKeyGivesNoProvider) {
  for (const char* request : {"connect to openrouter with key sk-abc123?", "connect to openrouter",
                              "connect to openrouter with key", "!!!", ""}) {
    auto parsed = parse_provider_control(request);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parsed)) << request;
  }
}

TEST(ModelControlParse, SentencesGiveTheModelAndItsLanes) {
  const ChoiceCase cases[] = {
      {"use openrouter llama-3 for chat", "openrouter/llama-3", ModelTarget::chat},
      {"use tinyllama for chat", "tinyllama", ModelTarget::chat},
      {"use Qwen3-8B for the chat and the operator", "Qwen3-8B", ModelTarget::both},
      {"use openai gpt-4o for chat and operator", "openai/gpt-4o", ModelTarget::chat},
      {"switch the chat model to tiny.gguf please", "tiny.gguf", ModelTarget::chat},
      {"switch the chat model to Qwen3 8B", "Qwen3 8B", ModelTarget::chat},
      {"set model to phi-3", "phi-3", ModelTarget::chat},
      {"change the main operator model to remote/big-model", "remote/big-model", ModelTarget::operator_lane},
      {"switch chat and the operator to mistral", "mistral", ModelTarget::both},
      {"switch all models to llama3", "llama3", ModelTarget::both},
      {"use \"qwen3:8b\" for operator.", "qwen3:8b", ModelTarget::operator_lane},
  };
  for (const auto& c : cases) {
    const auto choice = either_choice(c.request);
    ASSERT_TRUE(choice) << c.request;
    EXPECT_EQ(choice->reference, c.reference) << c.request;
    EXPECT_EQ(choice->target, c.target) << c.request;
  }
}

TEST(ModelControlParse, QuestionsThemesAndLongPhrasesAreNoCommand) {
  for (const char* request :
       {"switch the chat model to tinyllama?", "what model should I use for chat",
        "should I set model to phi", "switch the chat model to dark theme", "set model to theme",
        "switch the chat model to one two three four five six seven eight nine",
        "use tinyllama and then fix the page for chat", "switch to dark mode", "make a page for chat"}) {
    EXPECT_FALSE(either_choice(request)) << request;
  }
  // "set model to" is the model parse's alone.
  EXPECT_FALSE(provider_choice("set model to phi-3"));
  // A first word such as "should" stops the model parse, not the provider parse.
  auto provider = parse_provider_control("should connect to openai with key sk-abcdef1");
  EXPECT_TRUE(std::holds_alternative<ProviderRecord>(provider));
}

TEST(ModelControlParse, ThePhraseCleanerCutsPolitenessAndRefusesLaneWords) {
  EXPECT_EQ(clean_model_phrase(" (phi-3 thank you!) "), "phi-3");
  EXPECT_EQ(clean_model_phrase("llama now for me"), "llama");
  EXPECT_FALSE(clean_model_phrase("both"));
  EXPECT_FALSE(clean_model_phrase("Light Theme"));
  EXPECT_FALSE(clean_model_phrase("a and b"));
  EXPECT_EQ(key_after_phrase("API Key :: 'sk-1'", "api key"), "sk-1");
  EXPECT_FALSE(key_after_phrase("with key", "with key"));
}

}  // namespace
}  // namespace sivo::operator_
