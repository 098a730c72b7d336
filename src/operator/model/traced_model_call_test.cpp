// The traced model call: the record of each call, the request log, and the cancel watch.
#include "operator/model/traced_model_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace sivo::operator_ {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class TracedCall : public ::testing::Test {
 protected:
  using InnerCall = std::function<Result<json>(const json&, uint16_t, const std::shared_ptr<CancelToken>&)>;
  // The wrapped call the test gives, the default model "default-model.gguf", the test's cancel.
  struct Ports : TracedCallPorts {
    TracedCall& t;
    InnerCall inner;
    explicit Ports(TracedCall& test) : t(test) {}
    Result<json> call(const json& request, uint16_t port,
                      const std::shared_ptr<CancelToken>& cancel) override {
      return inner(request, port, cancel);
    }
    std::string default_model() override { return "default-model.gguf"; }
    bool cancel_requested() override { return t.cancelled_.load(); }
    std::optional<std::chrono::steady_clock::time_point> limits_due() override { return t.due_; }
  };
  TracedCallServices services(InnerCall call) {
    ports_.inner = std::move(call);
    return TracedCallServices{env_, clock_, {}, ports_, &log_};
  }
  std::vector<json> records() {
    std::vector<json> out;
    std::ifstream in(log_.file());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  log::Capture capture_;
  sivo::testing::TempDir dir_;
  providers::RequestLog log_{dir_.path()};
  ManualClock clock_;
  MapEnv env_;
  std::atomic<bool> cancelled_{false};
  std::optional<std::chrono::steady_clock::time_point> due_;  // set before a call, read during it
  Ports ports_{*this};
};

TEST_F(TracedCall, SuccessAndFailureAreRecordedAndReturnedUnchanged) {
  auto s = services(
      [this](const json& request, uint16_t port, const std::shared_ptr<CancelToken>&) -> Result<json> {
        EXPECT_EQ(port, 18080);
        clock_.advance(1500ms);
        if (request.contains("fail")) return fail("upstream answered 503");
        return json{{"message", {{"role", "assistant"}, {"content", "hi"}}}};
      });
  const json ok_request = {{"model", "qwen3:8b"},
                           {"max_tokens", 100},
                           {"_telemetry_phase", "plan"},
                           {"messages", json::array({{{"role", "user"}, {"content", "x"}}})}};
  auto reply = call_model_traced(s, ok_request, 18080);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["message"]["content"], "hi");

  json bad_request = {{"fail", true}};
  auto failed = call_model_traced(s, bad_request, 18080);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "upstream answered 503");

  const auto lines = records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], "ok");
  EXPECT_EQ(lines[0]["model"], "qwen3:8b");
  EXPECT_EQ(lines[0]["phase"], "plan");
  EXPECT_EQ(lines[0]["latency_ms"], 1500);
  EXPECT_EQ(lines[0]["max_tokens"], 100);
  EXPECT_EQ(lines[0]["out_bytes"], reply->dump().size());
  EXPECT_EQ(lines[0]["err_class"], "");
  // Without a model in the request the operator's default is recorded.
  EXPECT_EQ(lines[1]["model"], "default-model.gguf");
  EXPECT_EQ(lines[1]["status"], "err");
  EXPECT_EQ(lines[1]["err_class"], "server_5xx");
  EXPECT_EQ(lines[1]["out_bytes"], 0);
  EXPECT_TRUE(
      capture_.contains("[ReqTelemetry] model=qwen3:8b phase=plan tools=0 tool_kb=0 sys_kb=0 msg_kb=0"));
  EXPECT_TRUE(capture_.contains("latency_ms=1500 status=err err=server_5xx out_kb=0"));

  // Switched off: printed, not written.
  env_.set("SIVO_REQUEST_TELEMETRY_FILE", "off");
  ASSERT_TRUE(call_model_traced(s, ok_request, 18080).has_value());
  EXPECT_EQ(records().size(), 2u);
}

TEST_F(TracedCall, EnforcedModelIsRecorded) {
  auto s = services(
      [](const json&, uint16_t, const std::shared_ptr<CancelToken>&) -> Result<json> { return json(1); });
  s.scope.enforced_model = "anthropic/claude-x";
  ASSERT_TRUE(call_model_traced(s, json{{"model", "qwen3:8b"}}, 1).has_value());
  EXPECT_EQ(records().at(0)["model"], "anthropic/claude-x");
}

TEST_F(TracedCall, CancelDropsTheCallInFlight) {
  std::atomic<bool> started{false};
  auto s = services([&](const json&, uint16_t, const std::shared_ptr<CancelToken>& token) -> Result<json> {
    started = true;
    while (!token->is_cancelled()) std::this_thread::yield();
    return fail("aborted by the token");
  });
  std::thread canceller([&] {
    while (!started) std::this_thread::yield();
    cancelled_ = true;
  });
  auto result = call_model_traced(s, json{{"model", "m"}}, 1);
  canceller.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "build cancelled by the user");
  EXPECT_TRUE(
      capture_.contains("[Operator] cancel: dropping the generation in flight so the engine slot is freed"));
  EXPECT_EQ(records().at(0)["err_class"], "other");
}

TEST_F(TracedCall, ACancelRaisedAsTheReplyCompletesKeepsTheReply) {
  cancelled_ = false;
  auto s = services([&](const json&, uint16_t, const std::shared_ptr<CancelToken>&) -> Result<json> {
    cancelled_ = true;  // the run is cancelled while the reply is already complete
    return json{{"done", true}};
  });
  auto result = call_model_traced(s, json::object(), 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ((*result)["done"], true);

  // A run already cancelled makes no call at all.
  bool called = false;
  auto never = services([&](const json&, uint16_t, const std::shared_ptr<CancelToken>&) -> Result<json> {
    called = true;
    return json();
  });
  auto refused = call_model_traced(never, json::object(), 1);
  EXPECT_FALSE(called);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "build cancelled by the user");
}

// A call still running when the run's limits fall due (on the services' clock) is cut through its
// token then, with the limit's own error, not a cancel's; one that ends first, or a run with no
// limit, keeps its reply; and a call whose limit has already passed is never made.
TEST_F(TracedCall, TheRunsLimitsCutACallStillRunningWhenTheyFallDue) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> due_in;  // none: no limit
    std::chrono::milliseconds call_takes;             // on the clock, unless its token fires first
    bool cut;
  } const cases[] = {
      {"due during the call", 1s, 1h, true},
      {"the call ends first", 1h, 1s, false},
      {"no limit", std::nullopt, 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> token_fired{false};
    auto s = services([&](const json&, uint16_t, const std::shared_ptr<CancelToken>& token) -> Result<json> {
      // The model takes its time on the clock, then answers, unless the watch cuts it first (it
      // looks at least every poll).
      clock_.advance(c.call_takes);
      const auto until = std::chrono::steady_clock::now() + 3 * kCancelPollInterval;
      while (std::chrono::steady_clock::now() < until) {
        if (token->is_cancelled()) {
          token_fired = true;
          return json{{"message", {{"role", "assistant"}, {"content", "half a turn"}}}};
        }
        std::this_thread::sleep_for(5ms);
      }
      return json{{"message", {{"role", "assistant"}, {"content", "whole turn"}}}};
    });
    due_ = c.due_in ? std::optional(clock_.steady_now() + *c.due_in) : std::nullopt;
    auto result = call_model_traced(s, json{{"model", "m"}}, 1);
    EXPECT_EQ(token_fired.load(), c.cut);
    if (c.cut) {
      // What the call had written by then is no answer.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, kModelTurnLimitDue);
      EXPECT_TRUE(capture_.contains("[Operator] the run's time limit fell due during its model turn"));
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ((*result)["message"]["content"], "whole turn");
    }
  }
  // Past the limit before the call: no call at all.
  bool called = false;
  auto never = services([&](const json&, uint16_t, const std::shared_ptr<CancelToken>&) -> Result<json> {
    called = true;
    return json();
  });
  due_ = clock_.steady_now();
  auto refused = call_model_traced(never, json::object(), 1);
  EXPECT_FALSE(called);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kModelTurnLimitDue);
  due_.reset();
}

}  // namespace
}  // namespace sivo::operator_
