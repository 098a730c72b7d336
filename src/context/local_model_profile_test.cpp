#include "context/local_model_profile.h"

#include <gtest/gtest.h>

#include "core/model_ref.h"

namespace sivo::context {
namespace {

TEST(LocalModelProfile, LookupNormalisesAndPrefersTheCatalogue) {
  const auto row = lookup_local_model_profile("  ollama/QWEN3.5:9B ");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "qwen3.5:9b");
  EXPECT_EQ(row->size_mb, 6600u);
  EXPECT_EQ(row->quant, "q8_0");
  EXPECT_EQ(local_model_catalogue().size(), 8u);
  EXPECT_EQ(local_model_catalogue().back().name, "mistral:7b");
  // Only the two engine prefixes are dropped.
  EXPECT_EQ(strip_engine_prefix("openai/GPT-4o"), "openai/gpt-4o");
  EXPECT_FALSE(lookup_local_model_profile("openai/gpt-4o"));
  EXPECT_TRUE(is_local_engine_model("llama-server/x"));
  EXPECT_TRUE(is_local_engine_model("qwen3.5:4b"));
  EXPECT_FALSE(is_local_engine_model("openai/gpt-4o"));
}

TEST(LocalModelProfile, DerivedProfiles) {
  struct Case {
    const char* name;
    bool found;
    uint64_t size_mb;
    float kv;
    uint32_t max_context;
    bool moe;
    const char* quant;
  };
  const Case cases[] = {
      {"llama-server/foo-7b-instruct", true, 4900, 8192, 65536, false, "q8_0"},
      // "3.5" is followed by ':' and skipped; 35 is the tag.
      {"qwen3.6:35b-a3b", true, 28000, 139264, 262144, true, "q4_k_m"},
      {"qwen3.6:2b", true, 1400, 13056, 262144, false, "q8_0"},
      {"bigmodel-671b-moe", true, 536800, 32768, 131072, true, "q4_k_m"},
      {"gpt-oss-20b", true, 16000, 16384, 131072, true, "q8_0"},
      {"mixtral-8x7b", true, 5600, 8192, 65536, true, "q8_0"},
      {"mistral-small-24b", true, 16800, 16384, 32768, false, "q8_0"},
      {"tiny-0.1b", true, 400, 4096, 65536, false, "q8_0"},
      {"model-1.2.3b", false, 0, 0, 0, false, ""},
      {"no-tag-here", false, 0, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    const auto p = lookup_local_model_profile(c.name);
    ASSERT_EQ(p.has_value(), c.found) << c.name;
    if (!p) continue;
    EXPECT_EQ(p->size_mb, c.size_mb) << c.name;
    EXPECT_EQ(p->kv_bytes_per_token, c.kv) << c.name;
    EXPECT_EQ(p->max_context, c.max_context) << c.name;
    EXPECT_EQ(p->is_moe, c.moe) << c.name;
    EXPECT_EQ(p->quant, c.quant) << c.name;
  }
}

}  // namespace
}  // namespace sivo::context
