// Lane upkeep: when the idle main lane is restarted to grow its window, the native window read
// from /props, the eviction setting, and Ollama's idle eviction against a stand-in Ollama on a
// loopback port (its /api/ps answers scripted per pass, its unload requests recorded).
#include "core/testing/closed_port.h"
#include "background/lane_upkeep.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/testing/stub_http_server.h"

namespace sivo::background {
namespace {

using nlohmann::json;

TEST(LaneUpkeep, ContextReprobeDecision) {
  constexpr int64_t now = 1'700'000'000;
  const struct {
    const char* name;
    int64_t last_restart;
    int64_t last_chat;
    std::optional<uint32_t> window;
    uint32_t native;
    uint64_t free_mb;
    ContextReprobeVerdict verdict;
  } cases[] = {
      {"idle 11 min, room to grow", 0, now - 660, 32768, 262144, 8000, ContextReprobeVerdict::restart},
      {"never chatted", 0, 0, 32768, 262144, 8000, ContextReprobeVerdict::restart},
      {"restarted 1799 s ago", now - 1799, 0, 32768, 262144, 8000, ContextReprobeVerdict::skip_recent_restart},
      {"restarted 1800 s ago", now - 1800, 0, 32768, 262144, 8000, ContextReprobeVerdict::restart},
      {"chatted 599 s ago", 0, now - 599, 32768, 262144, 8000, ContextReprobeVerdict::skip_chat_active},
      {"window unreadable", 0, 0, std::nullopt, 262144, 8000, ContextReprobeVerdict::skip_no_window},
      {"already native", 0, 0, 262144, 262144, 80000, ContextReprobeVerdict::at_native},
      {"exactly enough memory", 0, 0, 32768, 262144, 2304, ContextReprobeVerdict::restart},
      {"one MB short", 0, 0, 32768, 262144, 2303, ContextReprobeVerdict::low_memory},
      {"no GPU", 0, 0, 4096, 131072, 0, ContextReprobeVerdict::low_memory},
  };
  for (const auto& c : cases) {
    bool memory_asked = false;
    ContextReprobeCheck check;
    check.now_unix = now;
    check.last_restart_unix = c.last_restart;
    check.last_chat_activity_unix = c.last_chat;
    check.current_window = c.window;
    check.native_window = c.native;
    check.free_vram_mb = [&memory_asked, free = c.free_mb] {
      memory_asked = true;
      return free;
    };
    EXPECT_EQ(decide_context_reprobe(check), c.verdict) << c.name;
    // The GPUs are asked only when the window could grow.
    const bool could_grow = c.verdict == ContextReprobeVerdict::restart || c.verdict == ContextReprobeVerdict::low_memory;
    EXPECT_EQ(memory_asked, could_grow) << c.name;
  }
}

TEST(LaneUpkeep, NativeWindowAndEvictionSetting) {
  EXPECT_EQ(native_window_from_props(std::nullopt), kUnknownNativeWindow);
  EXPECT_EQ(native_window_from_props(json::object()), kUnknownNativeWindow);
  EXPECT_EQ(native_window_from_props(json{{"model_path", "/models/unheard-of-model.gguf"}}), kUnknownNativeWindow);
  EXPECT_EQ(native_window_from_props(json{{"model_path", 5}}), kUnknownNativeWindow);

  // A name the profiles know gives its own window, by either key, path parts dropped.
  EXPECT_EQ(native_window_from_props(json{{"model_path", "/m/mistral-7b-instruct-q4_k_m.gguf"}}), 32768u);
  EXPECT_EQ(native_window_from_props(
                json{{"default_generation_settings", {{"model", "/m/mistral-7b-instruct-q4_k_m.gguf"}}}}),
            32768u);
  // "model_path" decides when present, even over the settings' model.
  EXPECT_EQ(native_window_from_props(json{{"model_path", "/m/unknown.gguf"},
                                          {"default_generation_settings", {{"model", "mistral-7b.gguf"}}}}),
            kUnknownNativeWindow);

  const struct {
    std::optional<std::string> setting;
    uint64_t minutes;
  } settings[] = {{std::nullopt, 10}, {"abc", 10}, {"", 10}, {"0", 0}, {" 5 ", 5}, {"-3", 10}, {"2.5", 10}};
  for (const auto& s : settings) EXPECT_EQ(auto_evict_idle_minutes(s.setting), s.minutes) << s.setting.value_or("(none)");
}

// A stand-in Ollama: /api/ps answers the models the test sets; /api/generate is recorded and
// answered with `unload_status`.
class OllamaStandIn {
 public:
  OllamaStandIn()
      : server_([this](const testing::StubRequest& request, testing::StubConnection& connection) {
          std::lock_guard lock(mutex_);
          if (request.method == "GET" && request.target == "/api/ps") {
            connection.send_response(200, "application/json", json{{"models", models_}}.dump());
          } else if (request.method == "POST" && request.target == "/api/generate") {
            unloads_.push_back(json::parse(request.body));
            connection.send_response(unload_status_, "application/json", "{}");
          } else {
            connection.send_response(404, "text/plain", "no");
          }
        }) {}

  void set_models(json models) {
    std::lock_guard lock(mutex_);
    models_ = std::move(models);
  }
  void set_unload_status(int status) {
    std::lock_guard lock(mutex_);
    unload_status_ = status;
  }
  std::vector<json> unloads() {
    std::lock_guard lock(mutex_);
    return unloads_;
  }
  uint16_t port() const { return server_.port(); }

 private:
  std::mutex mutex_;
  json models_ = json::array();
  int unload_status_ = 200;
  std::vector<json> unloads_;
  testing::StubHttpServer server_;
};

json ollama_model(const std::string& name, const std::string& expires) {
  return json{{"name", name}, {"expires_at", expires}};
}

TEST(LaneUpkeep, OllamaEvictionUnloadsOnlyModelsIdlePastTheLimit) {
  OllamaStandIn ollama;
  HttpClient http;
  OllamaIdleTracker tracker;
  // A closed port before the stand-in: it is skipped without stopping the pass.
  const testing::RefusingLoopbackPort closed;
  const uint16_t closed_port = closed.port();
  const std::vector<uint16_t> ports = {closed_port, ollama.port()};
  const std::string key_idle = std::to_string(ollama.port()) + "|idle:7b";
  const std::string key_busy = std::to_string(ollama.port()) + "|busy:7b";

  int64_t t = 1'000'000;
  ollama.set_models(json::array({ollama_model("idle:7b", "E1"), ollama_model("busy:7b", "B0")}));
  EXPECT_TRUE(tracker.pass(http, ports, 10, t).empty());
  EXPECT_EQ(tracker.tracked().size(), 2u);

  // 599 s later: still within the limit; the busy model was used (a new expiry).
  ollama.set_models(json::array({ollama_model("idle:7b", "E1"), ollama_model("busy:7b", "B1")}));
  EXPECT_TRUE(tracker.pass(http, ports, 10, t + 599).empty());
  EXPECT_EQ(tracker.tracked()[key_busy].since_unix, t + 599);

  // 600 s after it was first seen with that expiry, the idle model is unloaded; the busy one,
  // used again, is not.
  ollama.set_models(json::array({ollama_model("idle:7b", "E1"), ollama_model("busy:7b", "B2")}));
  log::Capture capture(/*quiet=*/true);
  EXPECT_EQ(tracker.pass(http, ports, 10, t + 600), std::vector<std::string>{key_idle});
  ASSERT_EQ(ollama.unloads().size(), 1u);
  EXPECT_EQ(ollama.unloads()[0], (json{{"model", "idle:7b"}, {"keep_alive", 0}, {"stream", false}}));
  EXPECT_TRUE(capture.contains(
      log::Stream::out, "[model-evict] unloaded idle ollama model 'idle:7b' on :" + std::to_string(ollama.port()) +
                            " (idle >= 10m per auto_evict_idle_minutes)"));
  EXPECT_FALSE(tracker.tracked().contains(key_idle));

  // A model gone from /api/ps is forgotten; when it comes back its idle time starts again.
  ollama.set_models(json::array());
  tracker.pass(http, ports, 10, t + 700);
  EXPECT_TRUE(tracker.tracked().empty());
  ollama.set_models(json::array({ollama_model("busy:7b", "B2")}));
  tracker.pass(http, ports, 10, t + 800);
  EXPECT_EQ(tracker.tracked()[key_busy].since_unix, t + 800);
  EXPECT_TRUE(tracker.pass(http, ports, 10, t + 1399).empty());

  // An unload Ollama refuses is not logged and the model is tracked afresh next time.
  ollama.set_unload_status(500);
  EXPECT_TRUE(tracker.pass(http, ports, 10, t + 1400).empty());
  EXPECT_EQ(ollama.unloads().size(), 2u);
  EXPECT_FALSE(tracker.tracked().contains(key_busy));
  tracker.pass(http, ports, 10, t + 1500);
  EXPECT_EQ(tracker.tracked()[key_busy].since_unix, t + 1500);

  // Zero minutes switches eviction off: nothing is asked or unloaded.
  EXPECT_TRUE(tracker.pass(http, ports, 0, t + 100000).empty());
  EXPECT_EQ(ollama.unloads().size(), 2u);
}

}  // namespace
}  // namespace sivo::background
