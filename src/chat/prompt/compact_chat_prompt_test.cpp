// The short system prompt of a small model, and which models are small.
#include "chat/prompt/compact_chat_prompt.h"

#include <gtest/gtest.h>

#include "chat/prompt/chat_persona.h"
#include "chat/prompt/chat_system_prompt.h"
#include "chat/prompt/prompt_scale.h"

namespace sivo::chat {
namespace {

constexpr std::string_view kDate = "Saturday, January  2, 2027";

TEST(CompactChatPrompt, NamesThePersonOnlyWhenKnownAndEndsWithTheDate) {
  struct Case {
    const char* name;
    const char* opening;
  };
  const Case cases[] = {
      {"Ada", "You are Sivo, a private AI assistant for Ada running on this device.\n"},
      {"  Ada  ", "You are Sivo, a private AI assistant for Ada running on this device.\n"},
      {"User", "You are Sivo, a private AI assistant running on this device.\n"},
      {"", "You are Sivo, a private AI assistant running on this device.\n"},
  };
  for (const Case& c : cases) {
    const ChatPromptPieces p = build_compact_chat_prompt(c.name, kDate);
    EXPECT_TRUE(p.compact);
    EXPECT_TRUE(p.block.starts_with(c.opening)) << c.name << "\n" << p.block;
    EXPECT_TRUE(
        p.block.ends_with("Respond in the same language the user writes in.\n\nToday is Saturday, "
                          "January  2, 2027."))
        << p.block;
    EXPECT_NE(p.block.find(compact_reminder_rule()), std::string::npos);
    // Nothing a small model cannot act on: no second persona, rules, tools or capability texts.
    EXPECT_TRUE(p.identity.empty() && p.guardian.empty() && !p.session && !p.capability);
    for (std::string_view left_out : {"ABSOLUTE TRUTH RULES", "local-first desktop application", "TOOLS",
                                      "MID-ANSWER SEARCH", "helpful, honest, and proactive"})
      EXPECT_EQ(p.block.find(left_out), std::string::npos) << left_out;
  }
}

TEST(CompactChatPrompt, TheSameInputsGiveTheSameBytesAndAFractionOfTheFullPersona) {
  const ChatPromptPieces a = build_compact_chat_prompt("Ada", kDate);
  const ChatPromptPieces b = build_compact_chat_prompt("Ada", kDate);
  EXPECT_EQ(a.block, b.block);
  EXPECT_LT(a.block.size() * 8, build_chat_persona("Ada").size());
  // The texts the node checks answers against hold both forms of the persona.
  const std::vector<std::string> fixed = chat_prompt_fixed_texts();
  EXPECT_NE(std::find(fixed.begin(), fixed.end(), build_compact_chat_persona("User")), fixed.end());
  EXPECT_NE(std::find(fixed.begin(), fixed.end(), build_chat_persona("User")), fixed.end());
}

TEST(PromptScale, SmallByTheWindowTheLayersOrTheFile) {
  EXPECT_EQ(launch_window({"-m", "x.gguf", "-c", "8192", "--port", "1"}), 8192u);
  EXPECT_EQ(launch_window({"--ctx-size", "2048"}), 2048u);
  EXPECT_EQ(launch_window({"-c", "lots"}), std::nullopt);
  EXPECT_EQ(launch_window({"-c", "0"}), std::nullopt);
  EXPECT_EQ(launch_window({"-c"}), std::nullopt);

  // The metadata of the set-up's models: SmolLM2-135M (30 layers of 576), -360M (32 of 960),
  // -1.7B (24 of 2048); each is given the short prompt, which they all answer better with.
  auto layers = [](int64_t n, int64_t width) {
    return layer_parameters(lanes::GgufKept{{"general.architecture", std::string("llama")},
                                            {"llama.block_count", n},
                                            {"llama.embedding_length", width}});
  };
  EXPECT_EQ(layers(30, 576), 12u * 30 * 576 * 576);
  EXPECT_EQ(layer_parameters(lanes::GgufKept{{"llama.block_count", int64_t{30}}}), std::nullopt);
  EXPECT_EQ(layers(0, 576), std::nullopt);

  const uint64_t mb = 1024 * 1024;
  struct Case {
    const char* name;
    ChatModelFacts facts;
    bool small;
  };
  const Case cases[] = {
      {"135M at f16", {layers(30, 576), 271 * mb, 8192}, true},
      {"360M at f16", {layers(32, 960), 725 * mb, 8192}, true},
      {"1.7B at 4 bits, a file under 1 GiB", {layers(24, 2048), 1007 * mb, 8192}, true},
      // Llama-3-8B: 32 layers of 4096.
      {"8B at 4 bits", {layers(32, 4096), 4700 * mb, 8192}, false},
      {"1.7B in a small window", {layers(24, 2048), 1007 * mb, kSmallWindowTokens}, true},
      {"no metadata, a small file", {std::nullopt, 725 * mb, 8192}, true},
      {"no metadata, a large file", {std::nullopt, kSmallModelFileBytes + 1, 32768}, false},
      {"nothing known: the full prompt", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(small_chat_model(c.facts), c.small) << c.name;
}

}  // namespace
}  // namespace sivo::chat
