// Work admission: the switches, the yield reasons, the admission wait on an injected clock, and
// the background call against scripted lanes (reply, failures, the Ollama fallback).
#include "lanes/work_admission.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/testing/stub_http_server.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(WorkAdmissionTest, Switches) {
  const std::pair<std::optional<std::string>, uint32_t> slots[] = {{std::nullopt, 1}, {"0", 1},   {"abc", 1},
                                                                   {"20", 8},         {" 3 ", 3}, {"8", 8}};
  for (const auto& [value, expected] : slots) {
    MapEnv env;
    if (value) env.set("SIVO_BACKGROUND_LLM_SLOTS", *value);
    EXPECT_EQ(background_llm_slots(env), expected) << value.value_or("(unset)");
  }
  EXPECT_EQ(frontdesk_grace_ms(MapEnv{}), 700u);
  EXPECT_EQ(frontdesk_grace_ms(MapEnv{{"SIVO_FRONTDESK_PRIORITY_GRACE_MS", "250"}}), 250u);
  EXPECT_EQ(frontdesk_grace_ms(MapEnv{{"SIVO_FRONTDESK_PRIORITY_GRACE_MS", "soon"}}), 700u);

  const auto reading = parse_slot_reading(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n "
      "[{\"is_processing\":true},{\"is_processing\":false},{}] ");
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->total, 3u);
  EXPECT_EQ(reading->busy, 1u);
  EXPECT_FALSE(parse_slot_reading("HTTP/1.1 200 OK\r\n\r\n{\"slots\":[]}").has_value());
  EXPECT_FALSE(parse_slot_reading(std::string(1000, '[')).has_value());
}

// The slot probe over a real loopback socket: a busy slot, idle slots, an answer sent in pieces
// or without a header, one past the size cap, and a port nobody listens on.
TEST(LaneIsProcessingTest, AsksTheEnginesSlotsOverItsOwnSocket) {
  struct Case {
    const char* name;
    std::function<void(sivo::testing::StubConnection&)> answer;
    bool busy;
  };
  const std::string idle = R"([{"id":0,"is_processing":false},{"id":1,"is_processing":false}])";
  const std::string one_busy = R"([{"id":0,"is_processing":false},{"id":1,"is_processing":true}])";
  const Case cases[] = {
      {"a busy slot", [&](auto& c) { c.send_response(200, "application/json", one_busy); }, true},
      {"idle slots", [&](auto& c) { c.send_response(200, "application/json", idle); }, false},
      {"in pieces, no header",
       [&](auto& c) {
         c.send(one_busy.substr(0, 20));
         std::this_thread::sleep_for(20ms);
         c.send(one_busy.substr(20));
       },
       true},
      {"past the size cap",
       [&](auto& c) {
         std::string big = "[" + std::string(300 * 1024, ' ') + R"({"is_processing":true}])";
         c.send_response(200, "application/json", big);
       },
       false},
      {"not the slot list", [&](auto& c) { c.send_response(200, "application/json", R"({"slots":[]})"); }, false},
  };
  for (const Case& c : cases) {
    sivo::testing::StubHttpServer lane(
        [&c](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
          EXPECT_EQ(req.target, "/slots") << c.name;
          c.answer(conn);
        });
    EXPECT_EQ(lane_is_processing(nullptr, lane.port()), c.busy) << c.name;
  }
  uint16_t closed = 0;
  {
    sivo::testing::StubHttpServer gone([](const auto&, auto&) {});
    closed = gone.port();
  }
  EXPECT_FALSE(lane_is_processing(nullptr, closed)) << "nobody listening";
}

class WorkAdmissionCallTest : public ::testing::Test {
 protected:
  WorkAdmissionCallTest()
      : lane_([this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
          if (r.method == "POST") {
            std::lock_guard lock(mutex_);
            bodies_.push_back(r.body);
          }
          c.send_response(status_, "application/json", reply_);
        }) {}

  WorkAdmission make(MapEnv env = {}) {
    env_ = std::move(env);
    return WorkAdmission(
        WorkAdmissionConfig{&env_, &clock_, &readiness_, [this] { return turns_; }, fallback_});
  }

  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

  MapEnv env_;
  ManualClock clock_;
  LaneReadinessMap readiness_;
  std::vector<InflightTurn> turns_;
  std::function<std::optional<std::pair<uint16_t, std::string>>()> fallback_;
  std::atomic<int> status_{200};
  std::string reply_ = R"({"choices":[{"message":{"content":"  filed  "}}]})";
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  sivo::testing::StubHttpServer lane_;
  HttpClient client_;
};

TEST_F(WorkAdmissionCallTest, YieldReasons) {
  WorkAdmission a = make();
  a.engine_port = 18080;
  readiness_.update(18080, [](LaneReadinessRecord& r) { r.slots = 2; });
  EXPECT_EQ(a.local_engine_slots(), 2u);
  EXPECT_FALSE(a.background_yield_reason(ModelBackend::local_engine).has_value());

  turns_ = {{ModelBackend::provider, true}};
  EXPECT_EQ(a.background_yield_reason(ModelBackend::provider),
            "somebody is waiting for the first word of their answer on the provider");
  EXPECT_FALSE(a.background_yield_reason(ModelBackend::local_engine).has_value());

  turns_ = {{ModelBackend::local_engine, false}, {ModelBackend::local_engine, false}};
  EXPECT_EQ(a.background_yield_reason(ModelBackend::local_engine),
            "the engine's 2 slot(s) are taken: 2 answering somebody, 0 background");
  EXPECT_FALSE(a.background_yield_reason(ModelBackend::provider).has_value());

  turns_.clear();
  a.operator_foreground_active = 1;
  EXPECT_EQ(a.background_yield_reason(ModelBackend::provider),
            "an operator run somebody is watching is using the model");
  a.operator_foreground_active = 0;

  const uint64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  a.frontdesk_last_ms = now - 300;
  EXPECT_EQ(a.background_yield_reason(ModelBackend::local_engine),
            "a turn finished 300 ms ago and the slot still holds its context");
  a.frontdesk_last_ms = now - 700;
  EXPECT_FALSE(a.background_yield_reason(ModelBackend::local_engine).has_value());
}

TEST_F(WorkAdmissionCallTest, WaitsOutTheGraceThenCallsWithTheOneSlotLimit) {
  WorkAdmission a = make();
  const uint64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  a.frontdesk_last_ms = now - 300;
  const auto reply = a.schedule_background_call(client_, {{{"role", "user"}, {"content", "file this"}}}, 0.2,
                                                std::nullopt, lane_.port(), 30s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(*reply, "  filed  ");
  EXPECT_EQ(clock_.sleeps().size(), 4u);  // 300 -> 420 -> 540 -> 660 -> 780 ms
  const json body = json::parse(bodies().at(0));
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["chat_template_kwargs"]["enable_thinking"], false);
  EXPECT_EQ(a.background_admitted.load(), 1u);
  EXPECT_EQ(a.background_active.load(), 0u);

  // With more engine slots and no limit given, no max_tokens is sent.
  // (The scripted lane's /slots answer is no array, so there is no slot reading to narrow it.)
  a.engine_port = lane_.port();
  readiness_.update(lane_.port(), [](LaneReadinessRecord& r) { r.slots = 4; });
  a.frontdesk_last_ms = 0;
  ASSERT_TRUE(a.schedule_background_call(client_, {}, 0.0, std::nullopt, lane_.port(), 30s).has_value());
  EXPECT_FALSE(json::parse(bodies().at(1)).contains("max_tokens"));
}

TEST_F(WorkAdmissionCallTest, TakesItsTurnOnTheEngineAndStandsDownWhenTheEngineStaysBusy) {
  EngineTurnGates gates;
  auto make_gated = [&] {
    env_ = {};
    return WorkAdmission(WorkAdmissionConfig{
        .env = &env_, .clock = &clock_, .readiness = &readiness_, .inflight_turns = [this] { return turns_; },
        .turn_gates = &gates});
  };
  const std::shared_ptr<EngineTurnGate> gate = gates.gate(lane_.port());
  struct Case {
    const char* name;
    bool released;  // the holder lets go while the call waits
    int status;
  };
  const std::vector<Case> cases = {
      {"released, then an answer", true, 200},
      {"released, then an error reply", true, 500},
      {"never released", false, 200},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkAdmission a = make_gated();
    a.engine_port = lane_.port();
    status_ = c.status;
    std::optional<EngineTurn> other = gate->try_acquire(EngineClaim::whole_port());
    ASSERT_TRUE(other);
    std::thread holder;
    if (c.released) {
      holder = std::thread([&] {
        while (gate->waiting() == 0) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(bodies().size(), sent) << "the call reached a busy engine";
        other.reset();
      });
    }
    const auto reply = a.schedule_background_call(client_, {}, 0.0, 32, lane_.port(), 30s);
    if (holder.joinable()) holder.join();
    if (c.released) {
      ++sent;
      EXPECT_EQ(reply.has_value(), c.status == 200) << (reply ? *reply : reply.error().message);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().message, "background model call stood down: the engine stayed busy with other work");
      EXPECT_EQ(a.background_deferred.load(), 1u);
      other.reset();
    }
    EXPECT_EQ(bodies().size(), sent);
    EXPECT_EQ(gate->holding() + gate->waiting(), 0u) << "the call kept its turn or its place";
  }
  // A lane other than the engine the gates guard is asked at once, whatever the gate holds.
  WorkAdmission a = make_gated();
  a.engine_port = 18080;
  const auto held = gates.gate(18080)->try_acquire(EngineClaim::whole_port());
  ASSERT_TRUE(a.schedule_background_call(client_, {}, 0.0, 32, lane_.port(), 30s).has_value());
  EXPECT_EQ(bodies().size(), sent + 1);
}

TEST_F(WorkAdmissionCallTest, StandsDownAfterTenSeconds) {
  WorkAdmission a = make();
  turns_ = {{ModelBackend::local_engine, true}};
  log::Capture capture;
  const auto reply = a.schedule_background_call(client_, {}, 0.0, 64, lane_.port(), 30s);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(
      reply.error().message,
      "background model call stood down: somebody is waiting for the first word of their answer on the local "
      "engine");
  EXPECT_TRUE(
      capture.contains("[Autonomy] background model call stood down after 10080 ms: somebody is waiting"));
  EXPECT_EQ(a.background_deferred.load(), 1u);
  EXPECT_EQ(a.background_admitted.load(), 0u);
  EXPECT_TRUE(bodies().empty());

  // Port 0 is a health check: no admission, no request, no counter.
  EXPECT_EQ(a.schedule_background_call(client_, {}, 0.0, 64, 0, 30s).value(),
            "health check only; LLM call skipped");
  EXPECT_EQ(a.background_deferred.load(), 1u);
}

TEST_F(WorkAdmissionCallTest, FailuresAndTheOllamaFallback) {
  struct Case {
    const char* label;
    int status;
    std::string reply;
    bool with_fallback;
    std::string expected;  // reply text, or the failure message prefix
    bool ok;
  };
  sivo::testing::StubHttpServer ollama(
      [](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
        const json body = json::parse(r.body);
        c.send_response(200, "application/json",
                        json{{"message", {{"content", "from " + body["model"].get<std::string>()}}}}.dump());
      });
  const Case cases[] = {
      {"empty content", 200, R"({"choices":[{"message":{"content":"  "}}]})", false,
       "llama-server returned an empty response", false},
      {"not JSON", 200, "oops", false, "llama-server response parse failed: ", false},
      {"error status, no fallback", 500, "boom", false,
       "no Ollama backend available (llama-server returned 500: boom)", false},
      {"error status, fallback answers", 500, "boom", true, "from qwen3.5:9b", true},
  };
  for (const auto& c : cases) {
    status_ = c.status;
    reply_ = c.reply;
    fallback_ = nullptr;
    if (c.with_fallback) {
      fallback_ = [&] {
        return std::make_optional(std::make_pair(ollama.port(), std::string("qwen3.5:9b")));
      };
    }
    WorkAdmission a = make();
    const auto reply = a.schedule_background_call(client_, {}, 0.0, 32, lane_.port(), 30s);
    EXPECT_EQ(reply.has_value(), c.ok) << c.label;
    if (reply) {
      EXPECT_EQ(*reply, c.expected) << c.label;
    } else {
      EXPECT_TRUE(reply.error().message.starts_with(c.expected)) << c.label << ": " << reply.error().message;
    }
    EXPECT_EQ(a.background_active.load(), 0u) << c.label;
  }
}

TEST_F(WorkAdmissionCallTest, ReportKeys) {
  WorkAdmission a = make(MapEnv{{"SIVO_BACKGROUND_LLM_SLOTS", "3"}});
  turns_ = {{ModelBackend::local_engine, true}, {ModelBackend::provider, false}};
  const json r = a.report();
  EXPECT_EQ(r["background_slots"], 3);
  EXPECT_EQ(r["foreground_turns_local"], 1);
  EXPECT_EQ(r["foreground_turns_provider"], 1);
  EXPECT_EQ(r["turns_awaiting_first_token"], 1);
  EXPECT_EQ(r.size(), 9u);
}

}  // namespace
}  // namespace sivo::lanes
