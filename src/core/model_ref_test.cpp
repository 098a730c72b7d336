#include "core/model_ref.h"

#include <gtest/gtest.h>

#include <set>

namespace sivo {
namespace {

// Every accepted form against every reading. The columns keep the answers the separate copies of
// these readings gave; the one place they disagreed (is_local_model_id on "acme/X.GGUF", a
// case-sensitive suffix test in one copy) takes the case-insensitive answer: a GGUF file is local
// whatever the case of its suffix.
struct Row {
  const char* spec;
  const char* provider;
  const char* model;
  bool local_id;
  bool local_engine;
  const char* stripped;
  bool llama_server;
  bool ollama;
};

constexpr Row kRows[] = {
    {"", "ollama", "", true, true, "", true, false},
    {" qwen3:8b ", "ollama", " qwen3:8b ", true, true, "qwen3:8b", false, true},
    {"Qwen3", "ollama", "Qwen3", true, true, "qwen3", true, false},
    {"M.GGUF", "ollama", "M.GGUF", true, true, "m.gguf", true, false},
    {"a:b.gguf", "ollama", "a:b.gguf", true, true, "a:b.gguf", true, false},
    {"ollama/ Qwen3:8B ", "ollama", " Qwen3:8B ", true, true, "qwen3:8b", false, true},
    {"OLLAMA/x", "OLLAMA", "x", false, false, "ollama/x", false, true},
    {"llama-server/q:8b", "llama-server", "q:8b", true, true, "q:8b", true, false},
    {"LLAMA-SERVER/x", "LLAMA-SERVER", "x", false, false, "llama-server/x", true, false},
    {"ollama/x.gguf", "ollama", "x.gguf", true, true, "x.gguf", true, true},
    {"openai/gpt-4o", "openai", "gpt-4o", false, false, "openai/gpt-4o", false, false},
    {"openrouter/meta/llama-3", "openrouter", "meta/llama-3", false, false, "openrouter/meta/llama-3", false,
     false},
    {"acme/x.gguf", "acme", "x.gguf", true, false, "acme/x.gguf", true, false},
    {"acme/X.GGUF", "acme", "X.GGUF", true, false, "acme/x.gguf", true, false},
    {"/models/tiny.gguf", "", "models/tiny.gguf", true, false, "/models/tiny.gguf", true, false},
    {" ollama/x", " ollama", "x", true, false, "x", false, true},
    {"acme:big-model", "ollama", "acme:big-model", true, true, "acme:big-model", false, true},
};

TEST(ModelRef, EveryFormAgainstEveryReading) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.spec);
    EXPECT_EQ(split_provider_model(r.spec), std::make_pair(std::string(r.provider), std::string(r.model)));
    EXPECT_EQ(is_local_model_id(r.spec), r.local_id);
    EXPECT_EQ(is_local_engine_model(r.spec), r.local_engine);
    EXPECT_EQ(strip_engine_prefix(r.spec), r.stripped);
    EXPECT_EQ(is_llama_server_model(r.spec), r.llama_server);
    EXPECT_EQ(is_ollama_model_name(r.spec), r.ollama);
  }
}

TEST(ModelRef, ParseTellsBareFromPrefixed) {
  const ModelRef bare = ModelRef::parse("qwen3:8b");
  EXPECT_TRUE(bare.bare);
  EXPECT_FALSE(bare.names_local_engine());
  const ModelRef lane = ModelRef::parse("llama-server/Tiny.GGUF");
  EXPECT_FALSE(lane.bare);
  EXPECT_TRUE(lane.names_local_engine());
  EXPECT_TRUE(lane.is_gguf_file());
  EXPECT_FALSE(ModelRef::parse("acme/big").is_local());
}

TEST(ModelRef, IdsMatchOneWay) {
  EXPECT_TRUE(model_ids_match("qwen3:8b", "ollama/qwen3:8b"));
  EXPECT_FALSE(model_ids_match("ollama/qwen3:8b", "qwen3:8b"));
  EXPECT_TRUE(model_ids_match(" a ", "a"));
  EXPECT_FALSE(model_ids_match("", "acme/"));
  EXPECT_TRUE(model_ids_match("meta/llama-3", "openrouter/meta/llama-3"));
}

TEST(ModelRef, ShortFormExpandsOnlyForAcceptedProviders) {
  const std::set<std::string_view> enabled{"acme"};
  auto is_provider = [&](std::string_view id) { return enabled.contains(id); };
  struct Case {
    const char* spec;
    const char* out;
  };
  for (const Case& c : {Case{" acme:big-model ", "acme/big-model"}, Case{"acme : big ", "acme/big"},
                        Case{"qwen3:8b", "qwen3:8b"}, Case{"acme:a:b", "acme:a:b"}, Case{"acme:", "acme:"},
                        Case{"acme/x:y", "acme/x:y"}}) {
    EXPECT_EQ(expand_short_model_ref(c.spec, is_provider), c.out) << c.spec;
  }
}

}  // namespace
}  // namespace sivo
