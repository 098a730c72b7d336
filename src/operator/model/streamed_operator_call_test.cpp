// The streamed operator call against a stand-in Ollama server: which requests stream, the deltas
// handed to the sink, tool calls, the fallbacks to the traced call and the pause for a chat turn.
#include "core/testing/closed_port.h"
#include "operator/model/streamed_operator_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "operator/testing/operator_fixtures.h"

namespace sivo::operator_ {
namespace {

using namespace testing;

std::string line(json message, bool done) {
  return json{{"message", std::move(message)}, {"done", done}}.dump() + "\n";
}

class StreamedOperatorCall : public ::testing::Test {
 protected:
  StreamedOperatorCall() {
    ollama_ = std::make_unique<StubHttpServer>([this](const StubRequest& r, StubConnection& c) {
      if (r.target == "/api/ps") {
        c.send_response(200, "application/json", R"({"models":[]})");
        return;
      }
      if (r.target != "/api/chat") {
        c.send_response(200, "application/json", R"({"models":[]})");
        return;
      }
      if (status_ != 200) {
        c.send_response(status_, "application/json", R"({"error":"model not found"})");
        return;
      }
      c.send_head(200, "application/x-ndjson");
      for (const auto& piece : pieces_) {
        c.send(piece);
        if (on_piece_) on_piece_();
      }
    });
  }

  Result<json> run(const json& request, bool with_sink = true) {
    // The ordinary traced call: each request kept, answered {"from": "traced"}.
    struct Traced : TracedCallPorts {
      std::vector<json>& requests;
      explicit Traced(std::vector<json>& kept) : requests(kept) {}
      Result<json> call(const json& r, uint16_t, const std::shared_ptr<CancelToken>&) override {
        requests.push_back(r);
        return json{{"from", "traced"}};
      }
    } ports(traced_requests_);
    TracedCallServices traced{env_, clock_, {}, ports, nullptr};
    StreamedOperatorCallServices s{traced,
                                   {http_,
                                    [this](uint16_t port) {
                                      return port == 11434 ? ollama_->url()
                                                           : providers::loopback_base_url(closed_port_);
                                    }},
                                   env_,
                                   clock_,
                                   activity_,
                                   &priority_,
                                   ""};
    OperatorEventSink sink = [this](const json& e) { events_.push_back(e); };
    return stream_operator_model_call(s, request, 18080, with_sink ? sink : OperatorEventSink());
  }

  std::vector<StubRequest> chat_requests() {
    std::vector<StubRequest> out;
    for (const auto& r : ollama_->requests()) {
      if (r.target == "/api/chat") out.push_back(r);
    }
    return out;
  }

  log::Capture capture_;
  ManualClock clock_;
  HttpClient http_;
  MapEnv env_;
  OperatorModelActivity activity_;
  providers::ModelCallPriorityRegistry priority_{clock_};
  int status_ = 200;
  std::vector<std::string> pieces_;
  std::function<void()> on_piece_;
  sivo::testing::RefusingLoopbackPort refusing_;
  uint16_t closed_port_ = refusing_.port();
  std::unique_ptr<StubHttpServer> ollama_;
  std::vector<json> traced_requests_;
  std::vector<json> events_;
};

TEST_F(StreamedOperatorCall, WhichRequestsStream) {
  pieces_ = {line(assistant_message("hi"), true)};
  struct Case {
    json request;
    bool sink;
    bool streams;
  };
  const Case cases[] = {
      {{{"model", "qwen3:8b"}}, false, false},  // no sink, not quiet: the traced call alone
      {{{"model", "qwen3:8b"}, {"_telemetry_quiet_stream", true}}, false, true},
      {{{"model", "ollama/qwen3:8b"}}, true, true},
      {{{"model", "openrouter/qwen3:8b"}}, true, false},
      {{{"model", "qwen3-8b-q4.gguf"}}, true, false},
      {{{"model", "plainname"}}, true, false},
  };
  for (const auto& c : cases) {
    traced_requests_.clear();
    const size_t before = chat_requests().size();
    auto result = run(c.request, c.sink);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(chat_requests().size() - before, c.streams ? 1u : 0u) << c.request;
    EXPECT_EQ(traced_requests_.size(), c.streams ? 0u : 1u) << c.request;
    if (!c.streams) {
      EXPECT_EQ(traced_requests_.at(0), c.request);
    }
  }
  EXPECT_EQ(activity_.calls_in_flight.load(), 0u);
}

TEST_F(StreamedOperatorCall, DeltasReachTheSinkAndTheBodyIsShaped) {
  // A done line before any text does not end the call; a split character and line, a think block.
  const std::string all = json{{"done", true}}.dump() + "\n" +
                          line(assistant_message("<think>hmm</think>Grüß"), false) +
                          line(assistant_message("e 世界"), false) + line(assistant_message("!"), true);
  const size_t cut = all.find("ü") + 1;  // inside the two bytes of ü
  pieces_ = {all.substr(0, cut), all.substr(cut, 30), all.substr(cut + 30)};
  env_.set("SIVO_OLLAMA_NUM_CTX", "8192");
  auto result =
      run({{"model", "qwen3:8b"}, {"max_tokens", 50}, {"_model_fallback_attempt", 1}, {"think", false}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (json{{"message", {{"role", "assistant"}, {"content", "Grüße 世界!"}}}}));
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_EQ(events_[1], (json{{"source", "operator"}, {"text", "e 世界"}, {"type", "delta"}}));

  const json body = json::parse(chat_requests().at(0).body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["think"], false);
  EXPECT_EQ(body["options"]["num_ctx"], 8192);
  EXPECT_EQ(body["options"]["num_predict"], 50) << "the reply limit moves into the options";
  ASSERT_TRUE(body["tools"].is_array()) << body;
  EXPECT_FALSE(body["tools"].empty()) << "a body without tools offers the catalogue";
  EXPECT_FALSE(body.contains("max_tokens"));
  EXPECT_FALSE(body.contains("_model_fallback_attempt"));
}

TEST_F(StreamedOperatorCall, ToolCallsWinOverText) {
  json with_call = assistant_message("I will read it");
  with_call["tool_calls"] =
      json::array({{{"function", {{"name", "read_file"}, {"arguments", {{"path", "a"}}}}}}});
  pieces_ = {line(with_call, false), line(assistant_message(""), true)};
  auto result = run({{"model", "qwen3:8b"}});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["message"]["content"],
            "<tool_call>{\"args\":{\"path\":\"a\"},\"name\":\"read_file\"}</tool_call>\n");
}

TEST_F(StreamedOperatorCall, FallsBackToTheTracedCall) {
  // Model not pulled: 404.
  status_ = 404;
  const json request = {{"model", "qwen3:8b"}, {"messages", json::array()}};
  auto result = run(request);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (json{{"from", "traced"}}));
  EXPECT_EQ(traced_requests_.at(0), request);

  // A stream that ends without any text.
  status_ = 200;
  pieces_ = {line(assistant_message(""), false), "not json\n", line(assistant_message("  "), true)};
  traced_requests_.clear();
  ASSERT_TRUE(run(request).has_value());
  EXPECT_EQ(traced_requests_.size(), 1u);
}

TEST_F(StreamedOperatorCall, AChatTurnPausesTheStream) {
  const uint64_t id = priority_.register_call();
  pieces_ = {line(assistant_message("a"), false), line(assistant_message("b"), false),
             line(assistant_message("c"), true)};
  on_piece_ = [this] { priority_.chat_turn_started(); };
  auto result = run({{"model", "qwen3:8b"}});
  priority_.unregister_call(id);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "model call paused for an interactive reply");
  EXPECT_TRUE(traced_requests_.empty());
  EXPECT_EQ(activity_.calls_in_flight.load(), 0u);
}

}  // namespace
}  // namespace sivo::operator_
