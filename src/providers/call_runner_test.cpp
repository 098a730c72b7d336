// The provider call runner against scripted loopback providers on an injected clock: retries and
// their delays, refusals with cool-downs, the shared attempt budget, deadlines, the outbound
// limit, and API keys kept out of logs and URLs.
#include "providers/call_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "providers/reply_readers.h"
#include "providers/testing/provider_fixtures.h"
#include "providers/testing/provider_key_check.h"

namespace sivo::providers {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr char kKey[] = "sk-live-abcdef123456";

// Answers each request with the next scripted reply (the last one repeats).
struct Script {
  struct Reply {
    int status;
    std::string body;
    std::vector<std::string> headers;
  };
  std::vector<Reply> replies;
  std::atomic<size_t> next{0};
  StubHttpServer server{[this](const StubRequest&, StubConnection& c) {
    auto i = std::min(next++, replies.size() - 1);
    c.send_response(replies[i].status, "application/json", replies[i].body, replies[i].headers);
  }};
  explicit Script(std::vector<Reply> r) : replies(std::move(r)) {}
  ModelProvider provider(std::string type = "openai-compat") const {
    return {"acme", "Acme", server.url("/v1"), kKey, std::move(type), true, {}};
  }
};

class CallRunnerTest : public ::testing::Test {
 protected:
  ProviderCallResult call(const ModelProvider& p, const ProviderCallBudget& budget, bool stream = false) {
    return call_provider(ctx_, p, "big-model", messages_, nullptr, stream, budget);
  }
  std::vector<std::string> retry_lines() const {
    std::vector<std::string> out;
    for (const auto& l : capture_.lines()) {
      if (l.text.starts_with("[ProviderRetry]")) out.push_back(l.text);
    }
    return out;
  }
  log::Capture capture_;
  ManualClock clock_;
  HttpClient http_{clock_};
  ProviderRuntime runtime_{2};
  MapEnv env_;
  ProviderCallContext ctx_{http_, runtime_, env_, clock_, {}};
  json messages_ = json::array({{{"role", "user"}, {"content", "hi"}}});
};

TEST_F(CallRunnerTest, RetriesServerErrorsThenReturnsTheLastAnswer) {
  Script s({{503, "busy", {}}});
  auto r = call(s.provider(), default_call_budget());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->diagnostic, "busy");
  EXPECT_EQ(r->attempt, 3);
  EXPECT_EQ(s.server.request_count(), 3u);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{750ms, 1500ms}));
  auto lines = retry_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("attempt=1/3 status=503 reason=RETRYABLE_STATUS"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("planned_delay_ms=750 retrying=true remaining_ms=none"), std::string::npos);
  EXPECT_NE(lines[2].find("retrying=false"), std::string::npos);
  auto [failed, text] = read_provider_response_text(*r);
  EXPECT_FALSE(failed);
  EXPECT_EQ(text, "busy");
}

// A provider that never answers holds a call only until its cancel token fires: a call already
// cancelled sends nothing, and a cancel while the request waits ends it at once, without a retry.
TEST_F(CallRunnerTest, ACancelEndsTheCallAtOnceWithoutARetry) {
  StubHttpServer hung([](const StubRequest&, StubConnection& c) { c.wait_release(); });
  const ModelProvider p{"acme", "Acme", hung.url("/v1"), kKey, "openai-compat", true, {}};
  ctx_.cancel = std::make_shared<CancelToken>();
  ctx_.cancel->cancel();
  auto before = call(p, default_call_budget());
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, "the call was cancelled");
  EXPECT_EQ(hung.request_count(), 0u);

  ctx_.cancel = std::make_shared<CancelToken>();
  std::thread canceller([cancel = ctx_.cancel] {
    std::this_thread::sleep_for(200ms);
    cancel->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto during = call(p, default_call_budget());
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(during.has_value());
  EXPECT_EQ(during.error().message, "the call was cancelled");
  EXPECT_EQ(hung.request_count(), 1u) << "no retry after a cancel";
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(CallRunnerTest, RetryDelaysFollowStatusAndRetryAfter) {
  struct Case {
    Script::Reply first, second;
    std::vector<Clock::Duration> sleeps;
  };
  const Case cases[] = {
      {{529, "overloaded", {}}, {529, "overloaded", {}}, {6s, 18s}},
      {{503, "", {"Retry-After: 0"}}, {200, "{}", {}}, {1s}},
      {{500, "", {"Retry-After: 9999"}}, {200, "{}", {}}, {300s}},
      {{408, "", {"Retry-After: Thu, 01 Jan 2099 00:00:00 GMT"}}, {200, "{}", {}}, {300s}},
      {{409, "", {"Retry-After: Sun, 31 Dec 2023 00:00:00 GMT"}}, {200, "{}", {}}, {750ms}},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    HttpClient http(clock);
    ProviderCallContext ctx{http, runtime_, env_, clock, {}};
    Script s({c.first, c.second, {200, "{}", {}}});
    auto r = call_provider(ctx, s.provider(), "m", messages_, nullptr, false, default_call_budget());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.first.status;
  }
}

TEST_F(CallRunnerTest, RateLimitIsNotRetriedAndCoolsTheProviderDown) {
  Script s({{429, std::string(10000, 'x'), {"Retry-After: 5"}}});
  auto r = call(s.provider(), default_call_budget());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProviderErrorKind::RATE_LIMITED);
  EXPECT_EQ(r.error().retry_after, Clock::Duration(60s));
  EXPECT_EQ(r.error().status, 429);
  EXPECT_FALSE(r.error().diagnostic_complete);
  EXPECT_EQ(r.error().message, std::string(200, 'x'));
  EXPECT_EQ(r.error().display(), "RATE_LIMITED acme " + std::string(200, 'x') + " (cut short)");
  EXPECT_EQ(s.server.request_count(), 1u);
  EXPECT_TRUE(capture_.contains("[Provider] acme is over its limit - not retrying, falling back for 60s"));
  EXPECT_EQ(runtime_.provider_cooldown_reason(" ACME ", clock_), CooldownReason::rate_limited);
  clock_.advance(61s);
  EXPECT_FALSE(runtime_.provider_cooldown_reason("acme", clock_).has_value());
}

TEST_F(CallRunnerTest, CreditPhrasesRefuseWhateverTheStatus) {
  Script s({{400, R"({"error":{"code":"insufficient_quota"}})", {}}});
  auto r = call(s.provider(), default_call_budget());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProviderErrorKind::OUT_OF_CREDIT);
  EXPECT_EQ(s.server.request_count(), 1u);
  EXPECT_TRUE(capture_.contains("[Provider] acme is out of credit - not retrying, falling back"));
  clock_.advance(899s);
  EXPECT_EQ(runtime_.provider_cooldown_reason("acme", clock_), CooldownReason::out_of_credit);
}

TEST_F(CallRunnerTest, AuthFailureComesBackAsAResponseWithoutRetry) {
  Script s({{401, "bad key", {}}});
  auto r = call(s.provider(), default_call_budget());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(s.server.request_count(), 1u);
  EXPECT_NE(retry_lines().at(0).find("reason=AUTH_FAILED"), std::string::npos);
}

TEST_F(CallRunnerTest, ConnectionRefusedUsesTheWholeBudget) {
  uint16_t port;
  {
    StubHttpServer gone([](const StubRequest&, StubConnection&) {});
    port = gone.port();
  }
  ModelProvider p{"acme", "Acme", "http://127.0.0.1:" + std::to_string(port), kKey, "anthropic", true, {}};
  auto budget = default_call_budget();
  auto r = call(p, budget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ProviderErrorKind::TRANSPORT);
  EXPECT_EQ(r.error().attempt, 3);
  EXPECT_NE(r.error().display().find("after 3/3 provider attempt(s)"), std::string::npos)
      << r.error().display();
  EXPECT_NE(r.error().message.find("connection refused"), std::string::npos);
  EXPECT_EQ(clock_.sleeps(), (std::vector<Clock::Duration>{750ms, 1500ms}));
  // The budget is spent: a second call on it starts no attempt.
  auto again = call(p, budget);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "the attempt budget for this turn was already spent");
}

TEST_F(CallRunnerTest, TwoCallsOnOneBudgetStartAtMostItsAttempts) {
  Script s({{503, "", {}}});
  auto budget = default_call_budget();
  std::thread other([&] { (void)call(s.provider(), budget); });
  (void)call(s.provider(), budget);
  other.join();
  EXPECT_EQ(s.server.request_count(), 3u);
  EXPECT_EQ(budget.attempts_used->load(), 3);
}

TEST_F(CallRunnerTest, DeadlinesStopCallsAndRetries) {
  Script s({{503, "", {}}});
  auto budget = default_call_budget();
  budget.deadline = ProviderCallBudget::Deadline{clock_.steady_now(), 1s};
  {
    auto r = call(s.provider(), budget);
    ASSERT_TRUE(r.has_value());  // 0.75 s + 1.5 s does not fit into 1 s: no retry
    EXPECT_EQ(s.server.request_count(), 1u);
  }
  clock_.advance(2s);
  auto late = call(s.provider(), budget);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ProviderErrorKind::DEADLINE_EXPIRED);
  EXPECT_EQ(late.error().message, "the turn ran out of time before this call started");

  auto queued = default_call_budget();
  queued.deadline = ProviderCallBudget::Deadline{clock_.steady_now(), 5s};
  auto a = runtime_.pool().try_acquire();
  auto b = runtime_.pool().try_acquire();
  ASSERT_TRUE(a && b);
  std::thread mover([&] {
    std::this_thread::sleep_for(20ms);
    clock_.advance(6s);
  });
  auto waited = call(s.provider(), queued);
  mover.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message, "the turn ran out of time waiting for a place in the outbound queue");
}

TEST_F(CallRunnerTest, UnknownKindAndConcurrencySetting) {
  Script s({{200, "{}", {}}});
  auto r = call(s.provider("cohere"), default_call_budget());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Unknown provider type: cohere");
  EXPECT_EQ(s.server.request_count(), 0u);
  struct Case {
    const char* value;
    size_t limit;
  };
  for (auto c : {Case{"0", 2}, Case{"64", 16}, Case{" 5 ", 5}, Case{"x", 2}}) {
    MapEnv env{{"SIVO_PROVIDER_CONCURRENCY", c.value}};
    EXPECT_EQ(ProviderRuntime::concurrency_limit_from(env), c.limit) << c.value;
  }
  EXPECT_EQ(ProviderRuntime::concurrency_limit_from(MapEnv{}), 2u);
}

TEST_F(CallRunnerTest, SuccessHoldsTheSlotUntilTheResponseIsDropped) {
  Script s({{200, R"({"choices":[{"message":{"content":"hello"}}]})", {}}});
  {
    auto r = call(s.provider(), default_call_budget());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(runtime_.pool().available(), 1u);
    auto body = read_json_body(*r);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(extract_reply_text("openai-compat", *body), "hello");
  }
  EXPECT_EQ(runtime_.pool().available(), 2u);
  ctx_.scope.provider_call_depth = 1;  // nested call: no permit of its own
  auto nested = call(s.provider(), default_call_budget());
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(runtime_.pool().available(), 2u);
}

TEST_F(CallRunnerTest, ApiKeysTravelInHeadersAndNeverReachTheLog) {
  Script s({{503, "", {}}, {200, "{}", {}}});
  for (const char* type : {"openai-compat", "anthropic", "google"}) {
    s.next = 0;
    ASSERT_TRUE(call(s.provider(type), default_call_budget()).has_value());
  }
  for (const auto& req : s.server.requests()) {
    EXPECT_EQ(req.target.find(kKey), std::string::npos) << req.target;
    EXPECT_NE(req.header("authorization") + req.header("x-api-key") + req.header("x-goog-api-key"), "");
  }
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.text.find(kKey), std::string::npos) << line.text;
}

// The stored key is sealed: the call opens it with the context's vault and sends it where each
// kind reads it; a stand-in that checks the key as the service does answers. A key that does not
// open fails the call before anything is sent, and the sealed text never travels.
TEST_F(CallRunnerTest, ASealedKeyIsSentOpenedOrTheCallFailsUnsent) {
  sivo::testing::TempDir mine, theirs;
  const Result<ProviderKeyVault> vault = ProviderKeyVault::open(mine.path());
  ASSERT_TRUE(vault.has_value()) << vault.error().message;
  const Result<ProviderKeyVault> other = ProviderKeyVault::open(theirs.path());
  const Result<ProviderKeyVault> none = fail("no provider key file is open for this call");
  const std::string sealed = vault->seal(kKey).value();
  for (const char* kind : {"openai-compat", "anthropic", "google"}) {
    SCOPED_TRACE(kind);
    StubHttpServer service([&](const StubRequest& r, StubConnection& c) {
      if (sivo::testing::provider_key_accepted(r, c, kind, kKey))
        c.send_response(200, "application/json", "{}");
    });
    const ModelProvider p{"acme", "Acme", service.url("/v1"), sealed, kind, true, {}};
    ProviderCallContext opened{http_, runtime_, env_, clock_, {}, vault};
    auto answered = call_provider(opened, p, "m", messages_, nullptr, false, default_call_budget());
    ASSERT_TRUE(answered.has_value()) << answered.error().display();
    EXPECT_EQ(answered->status, 200);

    for (const auto* keys : {&other, &none}) {
      ProviderCallContext wrong{http_, runtime_, env_, clock_, {}, *keys};
      auto refused = call_provider(wrong, p, "m", messages_, nullptr, false, default_call_budget());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind, ProviderErrorKind::AUTH_FAILED);
      EXPECT_NE(refused.error().message.find("the stored API key of provider \"acme\" cannot be used"),
                std::string::npos)
          << refused.error().message;
    }
    EXPECT_EQ(service.request_count(), 1u) << "only the call with the opened key was sent";
  }
  for (const auto& line : capture_.lines()) EXPECT_EQ(line.text.find(kSealedKeyPrefix), std::string::npos);
}

// The llama-server preset points at the node's own main lane: its calls take their turn on the
// engine, hold it until the response is dropped, and keep to the turn's deadline while waiting;
// any other provider never waits for the engine.
TEST_F(CallRunnerTest, ACallToTheMainLaneTakesItsTurnOnTheEngineAndHoldsItWithTheResponse) {
  Script s({{200, R"({"choices":[{"message":{"content":"hello"}}]})", {}}});
  lanes::EngineTurnGates gates;
  ctx_.turn_gates = &gates;
  ctx_.main_lane_port = s.server.port();
  const auto gate = gates.gate(s.server.port());
  std::optional<lanes::EngineTurn> other = gate->try_acquire(lanes::EngineClaim::of_slot(2));
  ASSERT_TRUE(other);
  {
    std::optional<ProviderCallResult> r;
    std::thread caller([&] { r = call(s.provider(), default_call_budget()); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.server.request_count(), 0u) << "the call reached a busy engine";
    EXPECT_EQ(gate->waiting(), 1u);
    other.reset();
    caller.join();
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(s.server.request_count(), 1u);
    EXPECT_EQ(gate->holding(), 1u) << "the unread answer gave its turn back";
  }
  EXPECT_EQ(gate->holding() + gate->waiting(), 0u) << "the dropped response kept its turn";

  // A deadline ends the wait without a request.
  other = gate->try_acquire(lanes::EngineClaim::whole_port());
  auto budget = default_call_budget();
  budget.deadline = ProviderCallBudget::Deadline{clock_.steady_now(), 5s};
  std::thread mover([&] {
    while (gate->waiting() == 0) std::this_thread::sleep_for(1ms);
    clock_.advance(6s);
  });
  auto late = call(s.provider(), budget);
  mover.join();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, ProviderErrorKind::DEADLINE_EXPIRED);
  EXPECT_EQ(late.error().message, "the turn ran out of time waiting for the local engine");
  EXPECT_EQ(s.server.request_count(), 1u);
  EXPECT_EQ(gate->waiting(), 0u);

  // A provider elsewhere is asked at once while the engine stays held.
  Script remote({{200, R"({"choices":[{"message":{"content":"far"}}]})", {}}});
  auto far = call(remote.provider(), default_call_budget());
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(remote.server.request_count(), 1u);
}

// Another account's provider is called only at an outside address: a record pointing at loopback
// fails unsent (no retry), whichever spelling names it; the owner's same record is called.
TEST_F(CallRunnerTest, AnotherAccountsLoopbackProviderIsRefusedUnsent) {
  Script s({{200, R"({"choices":[{"message":{"content":"ok"}}]})", {}}});
  const std::string port = std::to_string(s.server.port());
  for (const std::string& base :
       {"http://127.0.0.1:" + port + "/v1", "http://0x7f000001:" + port + "/v1",
        "http://2130706433:" + port + "/v1", "http://localhost:" + port + "/v1",
        "http://user@127.0.0.1:" + port + "/v1", "http://[::ffff:127.0.0.1]:" + port}) {
    ModelProvider guests = s.provider();
    guests.api_url = base;
    guests.account_id = 2;
    auto refused = call(guests, default_call_budget());
    ASSERT_FALSE(refused.has_value()) << base;
    EXPECT_EQ(refused.error().kind, ProviderErrorKind::TRANSPORT);
    EXPECT_EQ(refused.error().message, "could not connect") << base;
    EXPECT_EQ(refused.error().attempt, 1) << base;
  }
  EXPECT_EQ(s.server.request_count(), 0u);
  EXPECT_TRUE(clock_.sleeps().empty());

  auto owners = call(s.provider(), default_call_budget());
  ASSERT_TRUE(owners.has_value()) << owners.error().display();
  EXPECT_EQ(owners->status, 200);
  EXPECT_EQ(s.server.request_count(), 1u);
}

TEST(RetryAfter, Forms) {
  auto now = std::chrono::system_clock::from_time_t(1700000000);
  EXPECT_EQ(parse_retry_after(" 12 ", now, false), std::chrono::seconds(12));
  EXPECT_EQ(parse_retry_after("-3", now, true), std::nullopt);
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:40 GMT", now, true), std::chrono::seconds(20));
  EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:13:40 GMT", now, false), std::nullopt);
  EXPECT_EQ(parse_retry_after("soon", now, true), std::nullopt);
}

}  // namespace
}  // namespace sivo::providers
