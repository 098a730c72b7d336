// Provider request building: URL, headers and body per provider kind, the Anthropic token and
// thinking rules, and the thinking-level switches.
#include "providers/request_builder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/thinking.h"

namespace sivo::providers {
namespace {

using nlohmann::json;

ModelProvider provider(std::string type, std::string url, std::string key = "sk-secret") {
  return {"p", "P", std::move(url), std::move(key), std::move(type), true, {}};
}

std::optional<std::string> header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const json kConversation = {{"messages",
                             {{{"role", "system"}, {"content", "be brief"}},
                              {{"role", "user"}, {"content", "hi"}},
                              {{"role", "system"}, {"content", "late system"}},
                              {{"role", "assistant"}, {"content", json::array({{{"type", "tool_use"}}})}},
                              {{"role", "tool"}, {"content", "result"}}}}};

TEST(RequestBuilder, UrlsAndAuthenticationPerKind) {
  struct Case {
    ModelProvider p;
    bool stream;
    std::string url;
    std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  };
  const Case cases[] = {
      {provider("openai-compat", "https://o.test/v1/"),
       false,
       "https://o.test/v1//chat/completions",
       {{"Authorization", "Bearer sk-secret"}}},
      {provider("openai-compat", "https://o.test/v1", ""),
       false,
       "https://o.test/v1/chat/completions",
       {{"Authorization", std::nullopt}}},
      {provider("anthropic", "https://a.test/v1///", ""),
       true,
       "https://a.test/v1/messages",
       {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}}},
      {provider("google", "https://g.test/v1beta"),
       false,
       "https://g.test/v1beta/models/m:generateContent",
       {{"x-goog-api-key", "sk-secret"}}},
      {provider("google", "https://g.test/v1beta"),
       true,
       "https://g.test/v1beta/models/m:streamGenerateContent?alt=sse",
       {{"x-goog-api-key", "sk-secret"}}},
      {provider("ollama", "http://127.0.0.1:11434"),
       false,
       "http://127.0.0.1:11434/api/chat",
       {{"Authorization", std::nullopt}, {"x-api-key", std::nullopt}}},
  };
  MapEnv env;
  for (const auto& c : cases) {
    auto r = build_provider_request(c.p, c.p.api_key, "m", kConversation, c.stream, {}, env);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, c.url);
    EXPECT_EQ(r.url.find("sk-secret"), std::string::npos);
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
    EXPECT_EQ(r.total_timeout, std::chrono::seconds(1800));
    for (const auto& [name, value] : c.headers) EXPECT_EQ(header(r, name), value) << c.url << " " << name;
  }
}

TEST(RequestBuilder, OpenAiCompatBodyPassesOnlyItsKeys) {
  json req = kConversation;
  req.update({{"temperature", 0.2},
              {"options", {{"num_predict", 77}}},
              {"think", true},
              {"thinking_level", "high"},
              {"tools", json::array({{{"type", "function"}}})},
              {"tool_choice", "auto"}});
  auto body = openai_compat_body("gpt", req, true);
  EXPECT_EQ(body["model"], "gpt");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 77);
  EXPECT_EQ(body["messages"].size(), 5u);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_FALSE(body.contains("options") || body.contains("think") || body.contains("thinking_level"));
  req["tools"] = json::array();
  EXPECT_FALSE(openai_compat_body("gpt", req, false).contains("tool_choice"));
  EXPECT_EQ(openai_compat_body("gpt", json::object(), false)["messages"], json::array());
}

TEST(RequestBuilder, AnthropicTokensThinkingAndTools) {
  MapEnv env;
  struct Case {
    json request;
    uint64_t max_tokens;
    std::optional<uint64_t> budget;
  };
  const Case cases[] = {
      {{{"max_tokens", 100000}}, 32000, 17856},
      {{{"max_tokens", 1024}}, 1024, std::nullopt},
      {{{"max_tokens", 10}}, 64, std::nullopt},
      {{{"options", {{"num_predict", 4096}}}}, 4096, 1536},
      {{{"max_tokens", 8000}, {"thinking_level", "light"}}, 8000, 1024},
      {{{"max_tokens", 100000}, {"think", false}}, 32000, std::nullopt},
  };
  for (const auto& c : cases) {
    json req = kConversation;
    req.update(c.request);
    bool thinking = false;
    auto body = anthropic_body("claude", req, true, {}, env, &thinking);
    EXPECT_EQ(body["max_tokens"], c.max_tokens) << c.request;
    EXPECT_EQ(thinking, c.budget.has_value()) << c.request;
    if (c.budget) {
      EXPECT_EQ(body["thinking"]["budget_tokens"], *c.budget) << c.request;
    }
  }
  env.set("SIVO_REASONING", " Off ");
  EXPECT_FALSE(anthropic_body("c", json{{"max_tokens", 100000}}, false, {}, env).contains("thinking"));
  env.unset("SIVO_REASONING");
  env.set("SIVO_THINKING_BUDGET", "999999");
  EXPECT_EQ(anthropic_body("c", json{{"max_tokens", 100000}}, false, {}, env)["thinking"]["budget_tokens"],
            30976);

  json req = kConversation;
  req.update(
      {{"tool_choice", "required"},
       {"tools", json::array({{{"type", "function"},
                               {"function", {{"name", "read_file"}, {"parameters", {{"type", "object"}}}}}},
                              {{"name", "native"}, {"input_schema", json::object()}}})}});
  auto body = anthropic_body("c", req, true, {}, env);
  EXPECT_EQ(
      body["system"],
      json::array({{{"type", "text"}, {"text", "be brief"}, {"cache_control", {{"type", "ephemeral"}}}}}));
  EXPECT_EQ(body["messages"].size(), 3u);
  EXPECT_EQ(body["tools"][0],
            (json{{"name", "read_file"}, {"description", ""}, {"input_schema", {{"type", "object"}}}}));
  EXPECT_EQ(body["tools"][1]["name"], "native");
  EXPECT_EQ(body["tool_choice"], (json{{"type", "auto"}}));  // thinking turns "any" into "auto"
  req["think"] = false;
  EXPECT_EQ(anthropic_body("c", req, true, {}, env)["tool_choice"], (json{{"type", "any"}}));
  req["tool_choice"] = {{"type", "function"}, {"function", {{"name", "x"}}}};
  EXPECT_EQ(anthropic_body("c", req, true, {}, env)["tool_choice"], (json{{"type", "tool"}, {"name", "x"}}));
}

TEST(RequestBuilder, AnthropicStreamSwitchOnlyMattersWithTools) {
  MapEnv env{{"SIVO_ANTHROPIC_STREAM", "disable"}};
  auto p = provider("anthropic", "https://a.test");
  auto with_tools = build_provider_request(p, p.api_key, "c", json{{"tools", json::array()}}, true, {}, env);
  EXPECT_EQ(json::parse(with_tools.body)["stream"], false);
  auto without = build_provider_request(p, p.api_key, "c", json::object(), true, {}, env);
  EXPECT_EQ(json::parse(without.body)["stream"], true);
}

TEST(RequestBuilder, GoogleAndOllamaBodies) {
  MapEnv env;
  auto g = google_body(kConversation);
  EXPECT_EQ(g["systemInstruction"], (json{{"parts", json::array({{{"text", "be brief"}}})}}));
  ASSERT_EQ(g["contents"].size(), 3u);
  EXPECT_EQ(g["contents"][1],
            (json{{"role", "model"},
                  {"parts", json::array({{{"functionCall", {{"name", ""}, {"args", json::object()}}}}})}}));
  EXPECT_EQ(g["contents"][2]["role"], "user");
  EXPECT_FALSE(g.contains("tools"));

  json req = kConversation;
  req.update({{"think", true}, {"temperature", 1}, {"tools", json::array({1})}});
  auto o = ollama_body("qwen3:8b", req, false, env);
  EXPECT_EQ(o["think"], false);
  EXPECT_EQ(o["tools"],
            json::array({{{"type", "function"},
                          {"function",
                           {{"name", ""},
                            {"description", ""},
                            {"parameters", {{"type", "object"}, {"properties", json::object()}}}}}}}));
  EXPECT_FALSE(o.contains("options") || o.contains("temperature"));
  env.set("SIVO_OLLAMA_NUM_CTX", "0");
  env.set("SIVO_OLLAMA_NUM_PREDICT", " 256 ");
  EXPECT_EQ(ollama_body("q", req, false, env)["options"], (json{{"num_predict", 256}}));
}

TEST(Thinking, LevelsResolveFromTheFirstSourceThatParses) {
  MapEnv env;
  EXPECT_EQ(resolve_thinking_level(json{{"level", "max"}, {"thinking_level", "bogus"}}, nullptr, nullptr,
                                   "operator", {}, env),
            ThinkingLevel::extrahigh);
  ProviderCallScope scope{.thinking_level = " light "};
  EXPECT_EQ(resolve_thinking_level(json::object(), nullptr, nullptr, "operator", scope, env),
            ThinkingLevel::light);
  EXPECT_EQ(resolve_thinking_level(json::object(), nullptr, nullptr, "chat", scope, env),
            ThinkingLevel::high);
  env.set("SIVO_THINKING_LEVEL", "2");
  EXPECT_EQ(resolve_thinking_level(json::object(), nullptr, nullptr, "chat", scope, env),
            ThinkingLevel::medium);
  struct Word {
    const char* word;
    std::optional<ThinkingLevel> level;
  };
  for (auto w : {Word{" High ", ThinkingLevel::high}, Word{"4", ThinkingLevel::extrahigh},
                 Word{"MAX", ThinkingLevel::extrahigh}, Word{"none", std::nullopt}, Word{"", std::nullopt}}) {
    EXPECT_EQ(parse_thinking_level(w.word), w.level) << w.word;
  }
  EXPECT_EQ(thinking_instruction(ThinkingLevel::light),
            "Think briefly: a few lines of reasoning, then answer.");
}

TEST(Thinking, BodySwitches) {
  json body = {{"chat_template_kwargs", "text"}};
  set_enable_thinking(body, true);
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"enable_thinking", true}}));
  body = {{"chat_template_kwargs", {{"keep", 1}}}};
  set_enable_thinking(body, false);
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"enable_thinking", false}, {"keep", 1}}));
  apply_thinking_controls(body, true, 10);
  EXPECT_EQ(body["chat_template_kwargs"], (json{{"enable_thinking", true}}));
  EXPECT_EQ(body["thinking_budget_tokens"], 96);
  apply_thinking_controls(body, true, std::nullopt);
  EXPECT_EQ(body["thinking_budget_tokens"], 512);
  apply_thinking_controls(body, false, 2000);
  EXPECT_EQ(body["thinking_budget_tokens"], 0);
}

}  // namespace
}  // namespace sivo::providers
