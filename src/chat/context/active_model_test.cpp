// The active chat model: kept when remote, served or worth waiting for; otherwise switched to the
// best served model and stored.
#include "chat/context/active_model.h"

#include <gtest/gtest.h>

#include <map>

#include "core/log.h"
#include "core/model_ref.h"

namespace sivo::chat {
namespace {

class FakeSources final : public ActiveModelSources {
 public:
  std::optional<std::string> stored;
  std::vector<std::string> served;
  std::map<uint16_t, std::vector<std::string>> endpoints;
  bool on_hold = false;
  std::vector<std::string> installed;
  std::vector<std::string> writes;
  int probes = 0;

  std::optional<std::string> read_active_model() override { return stored; }
  void write_active_model(std::string_view model) override {
    writes.emplace_back(model);
    stored = std::string(model);
  }
  std::vector<std::string> list_local_server_models() override {
    ++probes;
    return served;
  }
  bool lane_ports_on_hold() override { return on_hold; }
  bool is_installed_gguf_file(std::string_view model) override {
    return std::find(installed.begin(), installed.end(), model) != installed.end();
  }
  std::vector<std::string> list_endpoint_model_names(uint16_t port) override {
    ++probes;
    auto it = endpoints.find(port);
    return it == endpoints.end() ? std::vector<std::string>{} : it->second;
  }
};

TEST(ActiveModel, RemoteChoiceIsReturnedWithoutProbing) {
  FakeSources s;
  s.stored = "  openai/gpt-4o ";
  EXPECT_EQ(resolve_active_model(s), "openai/gpt-4o");
  EXPECT_EQ(s.probes, 0);
  EXPECT_TRUE(s.writes.empty());
}

struct KeepCase {
  const char* name;
  std::vector<std::string> served;
  bool on_hold;
  std::vector<std::string> installed;
  std::string stored;
};

TEST(ActiveModel, LocalChoiceIsKeptWhileServedOrWorthWaitingFor) {
  const KeepCase cases[] = {
      {"nothing served at all", {}, false, {}, "qwen3.5:9b"},
      {"served under its own name", {"gemma3:4b", "qwen3.5:9b"}, false, {}, "qwen3.5:9b"},
      {"served with the engine prefix", {"ollama/qwen3.5:9b"}, false, {}, "qwen3.5:9b"},
      {"a lane port on hold", {"gemma3:4b"}, true, {}, "qwen3.5:9b"},
      {"an installed model file", {"gemma3:4b"}, false, {"mine.gguf"}, "mine.gguf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources s;
    s.stored = c.stored;
    s.served = c.served;
    s.on_hold = c.on_hold;
    s.installed = c.installed;
    log::Capture cap;
    EXPECT_EQ(resolve_active_model(s), c.stored);
    EXPECT_TRUE(s.writes.empty());
    EXPECT_FALSE(cap.contains("[Sivo] Active model"));
  }
}

TEST(ActiveModel, UnservedLocalChoiceSwitchesToTheServedModelAndStoresIt) {
  FakeSources s;
  s.stored = "qwen3.5:9b";
  s.served = {"llama3:8b"};
  log::Capture cap;
  EXPECT_EQ(resolve_active_model(s), "llama3:8b");
  EXPECT_EQ(s.writes, std::vector<std::string>{"llama3:8b"});
  EXPECT_TRUE(cap.contains(
      "[Sivo] Active model 'qwen3.5:9b' is not served by any local runtime; switching to 'llama3:8b'"));
}

TEST(ActiveModel, WithoutAChoiceTheBestServedModelIsStored) {
  struct Case {
    const char* name;
    std::vector<std::string> served;
    std::map<uint16_t, std::vector<std::string>> endpoints;
    std::string want;
  };
  const Case cases[] = {
      {"the chat model beside an embedding model", {"nomic-embed-text", "llama3:8b"}, {}, "llama3:8b"},
      {"a preferred exact name wins", {"llama3:8b", "qwen3.5:4b"}, {}, "qwen3.5:4b"},
      {"the first Ollama port that answers",
       {},
       {{11435, {"mistral:7b"}}, {11436, {"qwen3.5:9b"}}},
       "mistral:7b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSources s;
    s.stored = "   ";  // blank counts as absent
    s.served = c.served;
    s.endpoints = c.endpoints;
    EXPECT_EQ(resolve_active_model(s), c.want);
    EXPECT_EQ(s.stored, c.want);
  }
}

// With nothing served anywhere the turn is named for the built-in default, which nobody chose: it
// is not stored, so the device still has no chat model (the first start may install one, and the
// chat says none is installed).
TEST(ActiveModel, WhenNothingServesTheDefaultIsNamedButNotStored) {
  FakeSources s;
  EXPECT_EQ(resolve_active_model(s), std::string(kDefaultLocalModel));
  EXPECT_TRUE(s.writes.empty());
  EXPECT_FALSE(s.stored);
}

}  // namespace
}  // namespace sivo::chat
