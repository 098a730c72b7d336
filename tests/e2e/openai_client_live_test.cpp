// The official `openai` npm client, unchanged, against a node whose main lane runs the tiny model:
// a streamed completion with a bearer token comes back well formed, a token the node does not know
// raises the client's AuthenticationError and a body that is not JSON its BadRequestError; and a
// non-streamed completion comes back as one chat.completion object.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "lanes/testing/lane_test_ports.h"
#include "lanes/testing/llama_assets.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The last line the command printed on stdout, or empty when it could not run.
std::string last_output_line(const std::string& command) {
  std::string out = command_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const size_t line = out.rfind('\n');
  return line == std::string::npos ? out : out.substr(line + 1);
}

// Polls `done` every 250 ms until it holds or `limit` passes.
// A headless node given the tiny model, signed in as its owner, with the main lane proven ready.
class OpenAiClientLive : public ::testing::Test {
 protected:
  void SetUp() override {
    SIVO_REQUIRE_LLAMA_ASSETS();
    ASSERT_TRUE(fs::exists(fs::path(SIVO_SOURCE_DIR) / "node_modules" / "openai" / "package.json"))
        << "the openai package is missing - run scripts/setup";
    const fs::path data = data_folder_with_tiny_model(work_.path());
    port_ = lanes::test_ports::quiet_free_port();
    lane_ = lanes::test_ports::quiet_free_port();
    node_ = std::make_unique<NodeProcess>(
        headless_node_env(data, port_, lane_,
                          {{"SIVO_LLAMA_SERVER_BIN", one_thread_engine(data.parent_path()).string()}}),
        work_.path());
    ASSERT_TRUE(node_->wait_for_line("[Sivo] Sign in: http://127.0.0.1:", 30s)) << node_->output();
    const std::string key = sign_in_key(node_->output());
    ASSERT_FALSE(key.empty()) << node_->output();
    auto signed_in = http_get(port_, "/auth/auto?key=" + key);
    ASSERT_TRUE(signed_in && signed_in->status == 200);
    token_ = json::parse(signed_in->body)["access_token"];
    // The token goes on a command line: it must hold no character a shell would read.
    ASSERT_TRUE(std::regex_match(token_, std::regex(R"([A-Za-z0-9._-]+)")));

    const std::vector<std::pair<std::string, std::string>> owner = {{"Authorization", "Bearer " + token_},
                                                                    {"Content-Type", "application/json"}};
    auto switched = http_send(port_, "POST", "/api/models/switch", owner,
                              R"({"model_name":"tiny-llama.gguf","load":true})", 10s);
    ASSERT_TRUE(switched && switched->status == 200) << (switched ? switched->body : "no answer");
    ASSERT_TRUE(wait_until([&] { return lane_reported_ready(port_, lane_); }, 180s)) << node_->output();
  }

  // What the client script saw for the comma-separated checks.
  json run_client(const std::string& checks) {
    const fs::path script = fs::path(SIVO_SOURCE_DIR) / "tests" / "e2e" / "openai_client_check.mjs";
    const std::string command = "node '" + script.string() + "' 'http://127.0.0.1:" + std::to_string(port_) +
                                "/v1' '" + token_ + "' 'tiny-llama.gguf' '" + checks + "' 2>&1";
    const std::string line = last_output_line(command);
    json seen = json::parse(line, nullptr, false);
    EXPECT_TRUE(seen.is_object()) << line << "\n" << node_->output();
    return seen;
  }

  TempDir work_;
  uint16_t port_ = 0;
  uint16_t lane_ = 0;
  std::unique_ptr<NodeProcess> node_;
  std::string token_;
};

TEST_F(OpenAiClientLive, StreamedCompletionAndErrorTypes) {
  const json seen = run_client("stream,bad_token,bad_body");
  const json& stream = seen["stream"];
  EXPECT_GE(stream["chunks"].get<int>(), 2) << seen.dump();
  EXPECT_GT(stream["text_length"].get<int>(), 0) << seen.dump();
  // 16 tokens of the tiny model's text: finished or cut by the allowance, never left open.
  EXPECT_TRUE(stream["finish_reason"] == "stop" || stream["finish_reason"] == "length") << seen.dump();
  EXPECT_EQ(stream["objects"], json::array({"chat.completion.chunk"}));
  EXPECT_EQ(stream["ids"], 1);

  EXPECT_EQ(seen["bad_token"]["status"], 401) << seen.dump();
  EXPECT_EQ(seen["bad_token_is_authentication_error"], true) << seen.dump();
  EXPECT_EQ(seen["bad_body"]["status"], 400) << seen.dump();
  EXPECT_EQ(seen["bad_body_is_bad_request_error"], true) << seen.dump();
}

TEST_F(OpenAiClientLive, Completion) {
  const json seen = run_client("completion");
  const json& completion = seen["completion"];
  ASSERT_TRUE(completion.contains("object")) << seen.dump() << "\n" << node_->output();
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_TRUE(completion["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(completion["choices"], 1);
  EXPECT_EQ(completion["role"], "assistant");
  EXPECT_EQ(completion["content_type"], "string");
  // The engine's own counts: a prompt was read, at most the 16 allowed tokens written, and the
  // finish reason says whether the allowance cut the answer.
  const json& usage = completion["usage"];
  const int64_t written = usage["completion_tokens"].get<int64_t>();
  EXPECT_GT(usage["prompt_tokens"].get<int64_t>(), 0) << seen.dump();
  EXPECT_GT(written, 0) << seen.dump();
  EXPECT_LE(written, 16) << seen.dump();
  EXPECT_EQ(usage["total_tokens"].get<int64_t>(), usage["prompt_tokens"].get<int64_t>() + written);
  EXPECT_EQ(completion["finish_reason"], written == 16 ? "length" : "stop") << seen.dump();
}

TEST_F(OpenAiClientLive, CountsAndCutAnswersAsTheClientReadsThem) {
  const json seen = run_client("cut,stream_usage");
  const json& cut = seen["cut"];
  EXPECT_EQ(cut["finish_reason"], "length") << seen.dump() << "\n" << node_->output();
  EXPECT_EQ(cut["usage"]["completion_tokens"], 3) << seen.dump();
  EXPECT_GT(cut["usage"]["prompt_tokens"].get<int64_t>(), 0) << seen.dump();

  // Asked for it, the stream ends with one usage chunk without choices; every other chunk carries
  // a null usage.
  const json& streamed = seen["stream_usage"];
  EXPECT_EQ(streamed["finish_reason"], "length") << seen.dump();
  EXPECT_EQ(streamed["usage_chunk_choices"], 0) << seen.dump();
  EXPECT_EQ(streamed["usage"]["completion_tokens"], 3) << seen.dump();
  EXPECT_GT(streamed["usage"]["prompt_tokens"].get<int64_t>(), 0) << seen.dump();
  EXPECT_EQ(streamed["usage"]["total_tokens"].get<int64_t>(),
            streamed["usage"]["prompt_tokens"].get<int64_t>() + 3);
  EXPECT_EQ(streamed["null_usage_chunks"].get<int>() + 1, streamed["chunks"].get<int>()) << seen.dump();
  // One request, one prompt: streamed or not, the lane is asked with the same messages (the
  // persona first when the client sends no system message), so it counts the same prompt tokens.
  EXPECT_EQ(streamed["usage"]["prompt_tokens"], cut["usage"]["prompt_tokens"]) << seen.dump();
}

// The model lists and the lane listing against the running lane: the client lists the model the
// lane serves, GET /api/models names its lane port, and GET /api/gpu/lanes shows the engine's
// launch settings as its own command line holds them.
TEST_F(OpenAiClientLive, ModelListsAndTheLaneListingShowTheRunningEngine) {
  const json seen = run_client("models");
  ASSERT_TRUE(seen["models"].contains("models")) << seen.dump();
  EXPECT_EQ(seen["models"]["models"],
            json::array({{{"id", "tiny-llama.gguf"}, {"object", "model"}, {"owned_by", "local"}}}))
      << seen.dump();

  const std::vector<std::pair<std::string, std::string>> owner = {{"Authorization", "Bearer " + token_}};
  auto models = http_request(port_, "GET", "/api/models", owner);
  ASSERT_TRUE(models && models->status == 200);
  const json list = json::parse(models->body);
  ASSERT_EQ(list["count"], 1) << list.dump();
  EXPECT_EQ(list["models"][0]["backend"], "llama-server");
  EXPECT_EQ(list["models"][0]["name"], "tiny-llama.gguf");
  EXPECT_EQ(list["models"][0]["port"], lane_);

  const auto pids = llama_engine_pids_on_port(lane_);
  ASSERT_EQ(pids.size(), 1u);
  std::vector<std::string> argv;
  {
    const std::string raw = read_file_bytes("/proc/" + std::to_string(pids[0]) + "/cmdline");
    std::string piece;
    for (char c : raw) {
      if (c != '\0') {
        piece += c;
      } else if (!piece.empty()) {
        argv.push_back(piece);
        piece.clear();
      }
    }
  }
  const auto value_after = [&](const std::string& a, const std::string& b) -> std::string {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == a || argv[i] == b) return argv[i + 1];
    return "";
  };
  const std::string ctx = value_after("-c", "--ctx-size");
  const std::string slots = value_after("-np", "--parallel");
  ASSERT_FALSE(ctx.empty()) << "the node launches every lane with a context size";

  auto lanes_reply = owner_get(port_, "/api/gpu/lanes");
  ASSERT_TRUE(lanes_reply && lanes_reply->status == 200);
  const json listing = json::parse(lanes_reply->body);
  const json& main = listing["lanes"][0];
  EXPECT_EQ(main["port"], lane_);
  EXPECT_EQ(main["role"], "chat");
  EXPECT_EQ(main["status"], "running");
  EXPECT_EQ(main["model"], "tiny-llama.gguf");
  EXPECT_EQ(main["pid"], pids[0]);
  EXPECT_EQ(main["drift"], false) << main.dump();
  const json& engine = main["engine"];
  ASSERT_TRUE(engine.is_object()) << main.dump();
  EXPECT_EQ(engine["binary"], fs::path(argv[0]).filename().string());
  EXPECT_EQ(engine["ctx_total"], std::stoll(ctx));
  EXPECT_EQ(engine["slots"], slots.empty() ? 1 : std::max<long long>(1, std::stoll(slots)));
  const std::string layers = value_after("-ngl", "--n-gpu-layers");
  const long long gpu_layers = layers.empty() ? 0 : std::stoll(layers);
  EXPECT_EQ(engine["gpu_layers"], gpu_layers);
  EXPECT_EQ(engine["using"], gpu_layers >= 1 ? "gpu" : "cpu");
}

}  // namespace
}  // namespace sivo::e2e
