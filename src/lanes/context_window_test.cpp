// Context window resolution: hosted families, model kinds, the llama-server sources in order,
// Ollama's larger window, the context modes, and the 5-second caches.
#include "lanes/context_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "context/context_mode.h"
#include "core/testing/stub_http_server.h"
#include "lanes/slot_policy.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ContextWindowTest, PureRules) {
  const std::pair<const char*, std::optional<uint32_t>> families[] = {
      {"openai/gpt-4o-mini", 128000},      {"openai/gpt-3.5-turbo", 16385},
      {"google/gemini-2.5-pro", 1048576},  {"openrouter/meta-llama/llama-3", 32768},
      {"anthropic/Claude-Sonnet", 200000}, {"ollama/qwen3.5:9b", std::nullopt},
      {"vllm/qwen", std::nullopt},         {"qwen3.5:9b", std::nullopt},
      {" / gpt-4o", std::nullopt},
  };
  for (const auto& [model, window] : families) EXPECT_EQ(hosted_family_window(model), window) << model;

  const std::pair<json, std::optional<uint32_t>> props[] = {
      {{{"default_generation_settings", {{"n_ctx", 8192}}}, {"n_ctx", 4096}}, 8192},
      {{{"default_generation_settings", {{"n_ctx", 0}}}, {"n_ctx", 4096}}, std::nullopt},
      {{{"default_generation_settings", {{"n_ctx", "x"}}}, {"n_ctx", 4096}}, 4096},
      {{{"default_generation_settings", json::object()}, {"n_ctx", 4096}}, 4096},
      {{{"n_ctx", 5000000000ull}}, 4294967295u},
      {{{"n_ctx", -5}}, std::nullopt},
      {{{"n_ctx", 1.5}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [doc, n] : props) EXPECT_EQ(props_n_ctx(doc), n) << doc.dump();

  EXPECT_TRUE(is_vllm_or_sglang("vllm"));
  EXPECT_FALSE(is_vllm_or_sglang("VLLM"));
  EXPECT_EQ(read_yarn_context_tokens(" 300000 "), 300000u);
  EXPECT_EQ(read_yarn_context_tokens("262143"), std::nullopt);
  EXPECT_EQ(read_yarn_context_tokens("2000000"), 1048576u);
  EXPECT_EQ(context::normalize_context_mode("MAX"), "max");
  EXPECT_EQ(context::normalize_context_mode("adaptive"), "auto");

  OllamaModelWindows map;
  merge_ollama_ps(
      json{{"models",
            {{{"name", "qwen3:8b"}, {"context_length", 8192}}, {{"name", ""}, {"context_length", 9}}}}},
      11434, map);
  merge_ollama_ps(json{{"models", {{{"name", "Qwen3:8b"}, {"context_length", 32768}}, {{"name", "x"}}}}},
                  11435, map);
  merge_ollama_ps(json{{"models", {{{"name", "qwen3:8b"}, {"context_length", 4096}}}}}, 11436, map);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["qwen3:8b"].context_length, 32768u);
  EXPECT_EQ(map["qwen3:8b"].port, 11435);
}

// A scripted main lane: /slots and /props answers that a test sets, with request counts.
class ContextWindowResolveTest : public ::testing::Test {
 protected:
  ContextWindowResolveTest()
      : lane_([this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          if (r.target == "/slots") {
            ++slots_asked_;
            c.send_response(200, "application/json", slots_);
          } else if (r.target == "/props") {
            c.send_response(200, "application/json", props_);
          } else {
            c.send_response(404, "text/plain", "");
          }
        }),
        ollama_([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
          c.send_response(500, "application/json",
                          R"({"models":[{"name":"qwen3.5:9b","context_length":40960}]})");
        }),
        probes_(client_, clock_, {ollama_.port()}) {}

  ContextWindowInputs inputs(std::string model, std::string mode = "max") {
    ContextWindowInputs in;
    in.model = std::move(model);
    in.main_port = lane_.port();
    in.initial_context_plan = [] { return 16384u; };
    in.model_context_limit = [](std::optional<uint32_t> o, uint32_t cap) { return o && *o < cap ? *o : cap; };
    in.auto_context_window = [](uint32_t, uint32_t cap) { return std::min<uint32_t>(cap, 4096); };
    in.provider_enabled = [](std::string_view) { return false; };
    in.chat_context_mode = std::move(mode);
    in.proc = "/nonexistent-proc";
    return in;
  }

  std::string slots_ = R"([{"n_ctx":8192},{"n_ctx":4096}])";
  std::string props_ = R"({"default_generation_settings":{"n_ctx":12000}})";
  std::atomic<int> slots_asked_{0};
  sivo::testing::StubHttpServer lane_;
  sivo::testing::StubHttpServer ollama_;
  HttpClient client_;
  ManualClock clock_;
  BackendWindowProbes probes_;
};

// The read ahead asks the main lane's /slots once for a llama-server model and nothing for the
// others; the resolution that follows within the probes' lifetime reads the cached answer.
TEST_F(ContextWindowResolveTest, ReadAheadFillsTheSlotsCacheForLlamaServerModelsOnly) {
  const std::pair<const char*, int> cases[] = {
      {"openai/gpt-4o-mini", 0}, {"vllm/qwen", 0}, {"ollama/qwen3.5:9b", 0}, {"tiny-llama.gguf", 1}};
  for (const auto& [model, asked] : cases) {
    read_backend_window_ahead(model, lane_.port(), probes_);
    EXPECT_EQ(slots_asked_.load(), asked) << model;
  }
  slots_ = R"([{"n_ctx":2048}])";  // a changed answer is not asked for while the first is fresh
  const auto r = resolve_model_context_window(inputs("tiny-llama.gguf"), probes_);
  EXPECT_EQ(r.backend_context_source, "llama-server-slots");
  EXPECT_EQ(r.backend_context_window, 8192u);
  EXPECT_EQ(slots_asked_.load(), 1);
}

TEST_F(ContextWindowResolveTest, SourcesAndLabels) {
  auto r = resolve_model_context_window(inputs("tiny-llama.gguf"), probes_);
  EXPECT_EQ(r.backend_context_source, "llama-server-slots");
  EXPECT_EQ(r.backend_context_window, 8192u);
  EXPECT_EQ(r.theoretical_context_window, 16384u);  // max(planned 16384, backend 8192)
  EXPECT_EQ(r.desired_context_window, 16384u);
  EXPECT_EQ(r.context_window, 8192u);  // lowered to the backend, the desired window is not
  EXPECT_EQ(r.adaptive_num_ctx, 16384u);

  // Slots without n_ctx fall through to /props (once the cached answer has expired).
  slots_ = R"([{"id":0}])";
  clock_.advance(4s);
  EXPECT_EQ(resolve_model_context_window(inputs("tiny-llama.gguf"), probes_).backend_context_source,
            "llama-server-slots");
  clock_.advance(2s);
  r = resolve_model_context_window(inputs("tiny-llama.gguf"), probes_);
  EXPECT_EQ(r.backend_context_source, "llama-server-props");
  EXPECT_EQ(r.backend_context_window, 12000u);
  EXPECT_EQ(slots_asked_.load(), 2);

  // Then the launch arguments the supervisor holds for the main port.
  props_ = R"({"default_generation_settings":{"n_ctx":0},"n_ctx":999})";
  clock_.advance(6s);
  auto in = inputs("tiny-llama.gguf");
  in.main_lane_launch_args = std::vector<std::string>{"-m", "x.gguf", "-c", "16384", "-np", "2"};
  r = resolve_model_context_window(in, probes_);
  EXPECT_EQ(r.backend_context_source, "llama-server-launch-args");
  EXPECT_EQ(r.backend_context_window, per_slot_context_from_args(*in.main_lane_launch_args));
  in.main_lane_launch_args.reset();
  EXPECT_EQ(resolve_model_context_window(in, probes_).backend_context_source, "planned-llama-server");

  const std::pair<const char*, const char*> labels[] = {
      {"openai/gpt-4o-mini", "provider-declared"},
      {"ollama/qwen3.5:9b", "ollama-ps"},
      {"qwen3.5:9b", "ollama-ps"},
      {"ollama/other:1b", "planned-local"},
      {"vllm/some-model", "planned-vllm"},
      {"C:\\models\\a.gguf", "planned-llama-server"},
  };
  for (const auto& [model, label] : labels) {
    EXPECT_EQ(resolve_model_context_window(inputs(model), probes_).backend_context_source, label) << model;
  }
  r = resolve_model_context_window(inputs("ollama/qwen3.5:9b"), probes_);
  EXPECT_EQ(r.backend_context_window, 40960u);  // any status: the body is read

  auto vllm = inputs("vllm/some-model");
  vllm.long_context_acceleration_window = "500000";
  EXPECT_GE(resolve_model_context_window(vllm, probes_).theoretical_context_window, 500000u);
  vllm.provider_enabled = [](std::string_view id) { return id == "vllm"; };
  r = resolve_model_context_window(vllm, probes_);
  EXPECT_EQ(r.backend_context_source, "vllm-configured-openai-compatible");
  EXPECT_EQ(r.backend_context_window, 500000u);
}

TEST_F(ContextWindowResolveTest, ContextModes) {
  // A hosted model keeps the backend out of it: theoretical = the declared 128000.
  auto in = inputs("openai/gpt-4o", "auto");
  in.prompt_tokens = 10000;
  EXPECT_EQ(resolve_model_context_window(in, probes_).desired_context_window, 2u * 10000 + 8192);
  in.prompt_tokens = 100000;
  EXPECT_EQ(resolve_model_context_window(in, probes_).desired_context_window, 128000u);

  in.chat_context_mode = "manual";
  EXPECT_EQ(resolve_model_context_window(in, probes_).desired_context_window, 128000u);
  in.chat_context_window_override = 1000;
  const auto r = resolve_model_context_window(in, probes_);
  EXPECT_EQ(r.theoretical_context_window, 2048u);
  EXPECT_EQ(r.desired_context_window, 2048u);
  EXPECT_EQ(context_window_json(r)["context_computed_max_window"], 2048);
}

}  // namespace
}  // namespace sivo::lanes
