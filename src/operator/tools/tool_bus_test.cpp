#include "operator/tools/tool_bus.h"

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

// The key of a provider sentence is found as written and taken out everywhere it stands; the text
// left is still the same provider sentence, whose key reads as the placeholder.
TEST(ProviderControlParse, TheKeyIsTakenOutOfTheTextAndThePlaceholderReadsAsNoKey) {
  struct Case {
    const char* request;
    const char* key;  // nullptr: none to take out
    const char* left;
  } const cases[] = {
      {"connect to openrouter with key sk-or-v1-AbC123xyz", "sk-or-v1-AbC123xyz",
       "connect to openrouter with key [key stored]"},
      {"add anthropic provider, api key: 'sk-ant-Key9'. (again: sk-ant-Key9)", "sk-ant-Key9",
       "add anthropic provider, api key: '[key stored]'. (again: [key stored])"},
      {"Connect to GLM with this key glm-Zk42 please", "glm-Zk42",
       "Connect to GLM with this key [key stored] please"},
      {"connect to openrouter with key sk-abc123?", nullptr, ""},
      {"connect to openrouter with key [key stored]", nullptr, ""},
      {"switch the chat model to scripted", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<std::string> key = provider_key_in(c.request);
    if (!c.key) {
      EXPECT_FALSE(key.has_value()) << *key;
      continue;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, c.key);
    const std::string left = with_provider_key_taken_out(c.request, *key);
    EXPECT_EQ(left, c.left);
    auto parsed = parse_provider_control(left);
    ASSERT_TRUE(std::holds_alternative<ProviderRecord>(parsed));
    EXPECT_TRUE(is_stored_key_placeholder(std::get<ProviderRecord>(parsed).api_key))
        << std::get<ProviderRecord>(parsed).api_key;
  }
  EXPECT_FALSE(is_stored_key_placeholder("sk-or-v1-AbC123xyz"));
  EXPECT_FALSE(is_stored_key_placeholder(""));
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
      // The model text is everything after the provider word, not its first word only.
      {"use openai gpt 4o mini for chat", "openai/gpt 4o mini", ModelTarget::chat},
      {"switch the main chat model to openai gpt-4o please", "openai/gpt-4o", ModelTarget::chat},
      {"use anthropic claude-sonnet for both", "anthropic/claude-sonnet", ModelTarget::both},
      // No model text after the provider word: the local parse reads the word as a model's name.
      {"use claude for chat", "claude", ModelTarget::chat},
      {"switch chat and operator to qwen3", "qwen3", ModelTarget::both},
      {"switch models to qwen3", "qwen3", ModelTarget::chat},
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
  EXPECT_EQ(clean_bus_value(" (phi-3 thank you!) "), "phi-3");
  EXPECT_EQ(clean_bus_value("llama now for me"), "llama");
  EXPECT_FALSE(clean_bus_value("both"));
  EXPECT_FALSE(clean_bus_value("Light Theme"));
  // Lane and theme words are refused in their word form, whatever joins them.
  EXPECT_FALSE(clean_bus_value("Dark-Theme!"));
  EXPECT_FALSE(clean_bus_value("--"));
  EXPECT_FALSE(clean_bus_value("fast model and then summarize"));
  EXPECT_EQ(clean_bus_value("one two three four five six seven eight"),
            "one two three four five six seven eight");
  EXPECT_FALSE(clean_bus_value("one two three four five six seven eight nine"));
  EXPECT_FALSE(clean_bus_value("a and b"));
  EXPECT_EQ(value_after_marker("API Key :: 'sk-1'", "api key"), "sk-1");
  EXPECT_FALSE(value_after_marker("with key", "with key"));
  EXPECT_EQ(value_after_marker("connect to openai with key: 'sk-9Q'.", "with key"), "sk-9Q");
}

}  // namespace
}  // namespace sivo::operator_

namespace sivo::operator_ {
namespace {

TEST(ToolBus, TokensKeepTheirSpansAndTheValueReadersCutTheRequestAsWritten) {
  const std::string request = "Switch the MAIN chat to Qwen3.5-0.8B now";
  const std::vector<BusToken> t = tokenize_request(request);
  ASSERT_EQ(t.size(), 10u);
  EXPECT_EQ(t[2].text, "main");
  EXPECT_EQ(request.substr(t[2].start, t[2].end - t[2].start), "MAIN");
  EXPECT_EQ(skip_the_main(t, 1), 3u);
  EXPECT_EQ(skip_model_word(t, 3), 3u);
  EXPECT_TRUE(token_is(t, 4, "to"));
  EXPECT_FALSE(token_is(t, 10, "now"));
  EXPECT_EQ(value_from_token(request, t, 5), "Qwen3.5-0.8B");
  EXPECT_FALSE(value_from_token(request, t, 10));
  EXPECT_EQ(value_between_tokens(request, t, 5, 8), "Qwen3.5-0");
  EXPECT_FALSE(value_between_tokens(request, t, 5, 5));
  EXPECT_FALSE(value_between_tokens(request, t, 5, 11));
}

TEST(ToolBus, ProvidersAndTheirReferences) {
  struct Case {
    const char* word;
    const char* id;
    const char* name;
    const char* api_url;
    const char* type;
  } const cases[] = {
      {"openai", "openai", "OpenAI", "https://api.openai.com/v1", "openai-compat"},
      {"Claude", "anthropic", "Anthropic", "https://api.anthropic.com/v1", "anthropic"},
      {"open router", "openrouter", "OpenRouter", "https://openrouter.ai/api/v1", "openai-compat"},
      {"z ai", "glm", "GLM (Z.ai)", "https://api.z.ai/api/anthropic/v1", "anthropic"},
      {"  Mistral ", "mistral", "Mistral", "", "openai-compat"},
  };
  for (const auto& c : cases) {
    const std::optional<ProviderPreset> p = detect_provider(c.word);
    ASSERT_TRUE(p) << c.word;
    EXPECT_EQ(p->id, c.id);
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->api_url, c.api_url);
    EXPECT_EQ(p->type, c.type);
  }
  EXPECT_FALSE(detect_provider("  "));
  EXPECT_EQ(external_model_ref("OpenAI", " gpt-4o please"), "openai/gpt-4o");
  EXPECT_FALSE(external_model_ref("openai", "both"));
  EXPECT_FALSE(external_model_ref("qwen3", "8b"));
  // "z.ai" is read as the token "z" (a token stops at the full stop): a provider of its own.
  auto z = parse_provider_control("connect to z.ai with key zk-77");
  ASSERT_TRUE(std::holds_alternative<ProviderRecord>(z));
  EXPECT_EQ(std::get<ProviderRecord>(z).id, "z");
  EXPECT_EQ(std::get<ProviderRecord>(z).api_key, "zk-77");
  // A connect form without a key ends the parse, even with a later model form.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      parse_provider_control("connect to openrouter and use openai gpt-4o for chat")));
}

}  // namespace
}  // namespace sivo::operator_
