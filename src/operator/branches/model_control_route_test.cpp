#include <gtest/gtest.h>

#include "operator/branches/control_routes.h"

namespace sivo::operator_ {
namespace {

TEST(ModelControlRoute, TheInstalledMatchTakesTheShortestNameOfTheFirstPassThatFindsAny) {
  const std::vector<std::string> names = {"Qwen3-8B-Q4_K_M.gguf", "Qwen3-8B-Q8_0.gguf", "qwen3:8b",
                                          "tiny.gguf", "Tiny"};
  struct Case {
    const char* reference;
    bool allow_external;
    const char* expected;  // nullptr: no match
  } const cases[] = {
      {"qwen3 8b", false, "Qwen3-8B-Q8_0.gguf"},  // contained keys, the shorter name
      {"qwen3:8b", true, "qwen3:8b"},             // an exact key of a non-.gguf entry, allowed
      {"qwen3:8b", false, "Qwen3-8B-Q8_0.gguf"},  // not allowed: only .gguf names
      {"tiny.gguf", false, "tiny.gguf"},          // the exact .gguf key before anything contained
      {"tiny", false, "tiny.gguf"},
      {"tiny", true, "Tiny"},  // pass 2 (exact, other names) comes before pass 3 (contained, .gguf)
      {"!!!", true, nullptr},  // no key: the store search follows
      {"mistral", true, nullptr},
  };
  for (const auto& c : cases) {
    const auto match = best_installed_match(names, c.reference, c.allow_external);
    if (!c.expected) {
      EXPECT_FALSE(match) << c.reference;
    } else {
      ASSERT_TRUE(match) << c.reference;
      EXPECT_EQ(*match, c.expected) << c.reference;
    }
  }
}

TEST(ModelControlRoute, ExternalRuntimesAreNamedByWordOrByATaggedName) {
  for (const char* request :
       {"use qwen3:8b for chat", "use the glm model for chat", "switch chat to Z.AI model",
        "use ollama llama3 for chat", "use \"phi3:mini\" for operator"})
    EXPECT_TRUE(request_allows_external_models(request)) << request;
  for (const char* request : {"use tiny.gguf for chat at 10:30", "see http://host:80/x", "use glmx for chat",
                              "switch chat to llama"})
    EXPECT_FALSE(request_allows_external_models(request)) << request;
}

}  // namespace
}  // namespace sivo::operator_
