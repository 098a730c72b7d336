// Locating the Ollama server of a model: the loaded list first, the installed lists second, and
// nothing asked for an empty name.
#include "chat/local/ollama_port_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sivo::chat {
namespace {

struct Recorder {
  std::map<std::string, uint16_t> loaded;
  std::optional<uint16_t> installed;
  int loaded_asks = 0;
  std::vector<std::string> installed_asks;
  OllamaLookups lookups() {
    return {.loaded_models =
                [this] {
                  ++loaded_asks;
                  return loaded;
                },
            .find_port_for_model =
                [this](std::string_view model) {
                  installed_asks.emplace_back(model);
                  return installed;
                }};
  }
};

TEST(LocateOllamaPort, AnEmptyNameAsksNoServer) {
  for (const char* spec : {"ollama/", "llama-server/", "", "  "}) {
    Recorder r;
    EXPECT_EQ(locate_ollama_port(spec, r.lookups()), std::nullopt) << spec;
    EXPECT_EQ(r.loaded_asks, 0);
    EXPECT_TRUE(r.installed_asks.empty());
  }
}

TEST(LocateOllamaPort, TheLoadedListWinsOverTheInstalledLists) {
  Recorder r{.loaded = {{"llama3:8b", 11436}}, .installed = 11434};
  EXPECT_EQ(locate_ollama_port("ollama/llama3:8b", r.lookups()), 11436);
  EXPECT_TRUE(r.installed_asks.empty());

  // A name that is not loaded falls to the installed lists, without its prefix.
  EXPECT_EQ(locate_ollama_port("ollama/qwen3.5:9b", r.lookups()), 11434);
  EXPECT_EQ(r.installed_asks, (std::vector<std::string>{"qwen3.5:9b"}));

  Recorder none;
  EXPECT_EQ(locate_ollama_port("gemma3:4b", none.lookups()), std::nullopt);
  EXPECT_EQ(none.loaded_asks, 1);
}

}  // namespace
}  // namespace sivo::chat
