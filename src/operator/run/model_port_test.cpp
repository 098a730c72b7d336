// The lane that serves the operator's model: the candidate ports, the listings that name a model,
// and the search over real loopback lanes (one serving another model, one serving the wanted one).
#include "operator/run/model_port.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "core/log.h"
#include "core/testing/stub_http_server.h"
#include "lanes/engine_turn_gate.h"
#include "lanes/testing/lane_test_ports.h"
#include "operator/testing/scripted_operator_lane.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

TEST(ModelPort, CandidatePorts) {
  EXPECT_EQ(lane_candidate_ports(18090, MapEnv{}),
            (std::vector<uint16_t>{18090, 18080, 18081, 18082, 18083}));
  EXPECT_EQ(lane_candidate_ports(18081, MapEnv{{"SIVO_LLAMA_SERVER_PORTS", "18090, word ,18080"}}),
            (std::vector<uint16_t>{18081, 18080, 18082, 18083, 18090}));
}

// Which candidate a run may ask for its model: whatever listens on a lane port the node neither
// runs nor was pointed at may be anyone's engine.
TEST(ModelPort, ARunAsksOnlyItsOwnLanesAndThoseTheOwnerNamed) {
  lanes::LaneApiKeys keys;
  keys.set(18082, "the key of an engine this node started");
  keys.refuse(18083, "held by a stranger");
  const MapEnv env{{"SIVO_LLAMA_SERVER_PORTS", "18090"},
                   {"SIVO_EXTERNAL_ENGINE_URLS", "http://127.0.0.1:18091"}};
  struct Case {
    uint16_t port;
    const lanes::LaneApiKeys* keys;
    bool asked;
  };
  const Case cases[] = {
      {18085, &keys, true},     // the configured lane
      {18081, &keys, false},    // a default port where the node runs nothing
      {18081, nullptr, false},  // the same without the node's lane keys
      {18082, &keys, true},     // a lane of the node's own
      {18090, &keys, true},     // listed by the owner
      {18091, &keys, true},     // named by the owner
      {18083, &keys, false},    // a stranger's, though it is a default port
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_may_ask_lane_port(c.port, 18085, c.keys, env), c.asked)
        << c.port << (c.keys ? "" : " no keys");
  keys.refuse(18085, "held by a stranger");
  EXPECT_FALSE(run_may_ask_lane_port(18085, 18085, &keys, env));
}

TEST(ModelPort, ListingsNameTheModel) {
  struct Case {
    json listing;
    const char* wanted;
    bool names;
  };
  const Case cases[] = {
      {{{"data", {{{"id", "models/Tiny.gguf"}}}}}, "tiny.gguf", true},
      {{{"data", {{{"name", "a.gguf"}}}}}, "a.gguf", true},
      {{{"models", {{{"model", "qwen:7b"}}}}}, " Qwen:7B ", true},
      // An Ollama-style entry is named by its name, else its model; an id there is not read.
      {{{"models", {{{"id", "models/Tiny.gguf"}, {"name", "other.gguf"}}}}}, "tiny.gguf", false},
      {{{"models", {{{"id", "tiny.gguf"}, {"model", "models/Tiny.gguf"}}}}}, "tiny.gguf", true},
      {{{"data", {{{"id", "other.gguf"}}}}}, "tiny.gguf", false},
      {json::array(), "tiny.gguf", false},
      // A lane answering numbers or objects for names names nothing by them; the next name is read.
      {{{"data", {{{"id", 7}}, {{"id", {{"x", 1}}}, {"name", "tiny.gguf"}}}}}, "tiny.gguf", true},
      {{{"models", {{{"name", nullptr}, {"model", 3}}}}}, "3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listing_names_model(c.listing, c.wanted), c.names) << c.listing.dump();
}

TEST(ModelPort, ALaneListingNamesByIdElseNameInDataElseModels) {
  struct Case {
    json listing;
    const char* wanted;
    bool serves;
  };
  const Case cases[] = {
      {{{"data", {{{"id", "library/Qwen3-8B"}}}}}, "qwen3-8b", true},
      {{{"data", {{{"id", "qwen3-8b-instruct"}}}}}, "qwen3-8b", false},
      {{{"models", {{{"name", "tiny.gguf"}}}}}, "tiny.gguf", true},
      // "data" that is an array is the listing, even when only "models" names the model.
      {{{"data", json::array()}, {"models", {{{"name", "tiny.gguf"}}}}}, "tiny.gguf", false},
      {{{"data", "none"}, {"models", {{{"name", "tiny.gguf"}}}}}, "tiny.gguf", true},
      // An entry with an "id" is named by it alone, text or not.
      {{{"data", {{{"id", 7}, {"name", "tiny.gguf"}}}}}, "tiny.gguf", false},
      {{{"models", {{{"model", "tiny.gguf"}}}}}, "tiny.gguf", false},
      {json::array(), "tiny.gguf", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lane_listing_serves(c.listing, c.wanted), c.serves) << c.listing.dump();
}

TEST(ModelPort, SearchesTheLanesForTheModel) {
  log::Capture capture;
  HttpClient http;
  testing::ScriptedOperatorLane other{"other.gguf", {}};
  testing::ScriptedOperatorLane wanted{"wanted.gguf", {}};
  const MapEnv env{{"SIVO_LLAMA_SERVER_PORTS", std::to_string(wanted.port())}};
  auto port_of = [&](std::string_view model, uint16_t configured, const Env& e) {
    auto got = resolve_operator_model_port(http, nullptr, model, configured, e);
    return got ? *got : uint16_t{0};
  };
  EXPECT_EQ(port_of("org/remote-model", other.port(), env), other.port()) << "a provider name needs no lane";
  EXPECT_EQ(port_of("wanted.gguf", other.port(), env), wanted.port());
  // The lane found is warmed with a one-token generation before its port is handed out.
  const auto warmed = wanted.side_requests();
  ASSERT_FALSE(warmed.empty());
  EXPECT_EQ(warmed.back()["messages"][0]["content"], "ready?");
  EXPECT_EQ(warmed.back()["max_tokens"], 1);
  EXPECT_EQ(warmed.back()["model"], "wanted.gguf");
  // Nobody serves it: the configured lane's own model is adopted, and said so.
  EXPECT_EQ(port_of("missing.gguf", other.port(), MapEnv{}), other.port());
  EXPECT_TRUE(capture.contains("adopting the lane's actual model 'other.gguf'"));
}

// A stand-in Ollama: `ps` and `tags` are its running and installed listings; /health answers 200.
sivo::testing::StubHttpServer::Handler ollama(std::string ps, std::string tags) {
  return [ps, tags](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
    if (req.target == "/api/ps") {
      conn.send_response(200, "application/json", ps);
      return;
    }
    if (req.target == "/api/tags") {
      conn.send_response(200, "application/json", tags);
      return;
    }
    if (req.target == "/health") {
      conn.send_response(200, "text/plain", "ok");
      return;
    }
    conn.send_response(404, "text/plain", "not found");
  };
}

TEST(ModelPort, ALaneListingNamesThatAreNotTextIsPassedOver) {
  HttpClient http;
  // The configured lane answers both listings with numbers for names: nothing is served there and
  // nothing can be adopted, so the search ends in its refusal rather than on the odd answer.
  sivo::testing::StubHttpServer odd([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    conn.send_response(200, "application/json", R"({"data":[{"id":5,"name":6}],"models":[{"name":7}]})");
  });
  const auto got = resolve_operator_model_port(http, nullptr, "tiny.gguf", odd.port(), MapEnv{},
                                               ModelPortSearch{.warm_retry_pause = {}});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("is not served by any local llama-server lane (checked ports " +
                                     std::to_string(odd.port()) + ")"),
            std::string::npos)
      << got.error().message;
}

TEST(ModelPort, AnOllamaTagIsLookedForOnOllamaFirstAndNeverSwappedSilently) {
  log::Capture capture;
  HttpClient http;
  const std::string none = R"({"models":[]})";
  sivo::testing::StubHttpServer idle(ollama(none, none));
  sivo::testing::StubHttpServer installed(ollama(none, R"({"models":[{"name":"qwen2.5:7b"}]})"));
  sivo::testing::StubHttpServer running(ollama(R"({"models":[{"name":"Qwen2.5:7B"}]})", none));
  testing::ScriptedOperatorLane lane{"tiny.gguf", {}};
  const lanes::test_ports::RefusingPort refusing;
  const uint16_t dead = refusing.port();
  auto search = [&](std::vector<uint16_t> ports) {
    return resolve_operator_model_port(
        http, nullptr, "qwen2.5:7b", lane.port(), MapEnv{},
        ModelPortSearch{.ollama_ports = std::move(ports), .warm_retry_pause = {}});
  };
  // A running model wins over one that is only installed, on whichever port it runs.
  auto found = search({dead, installed.port(), running.port()});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, running.port());
  found = search({dead, idle.port(), installed.port()});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, installed.port());
  // An Ollama that answers without the tag refuses the run rather than run another model.
  found = search({dead, idle.port()});
  ASSERT_FALSE(found);
  EXPECT_EQ(
      found.error().message,
      "selected model 'qwen2.5:7b' is not available on any local ollama instance (11434-11437). Pull it "
      "(ollama pull qwen2.5:7b) or pick another model - refusing to silently run a different model.");
  EXPECT_FALSE(capture.contains("runs no Ollama"));
  // No Ollama at all: said once, and the app's own lanes are searched (the lane is adopted).
  found = search({dead});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, lane.port());
  EXPECT_TRUE(
      capture.contains("[OperatorModelSelect] 'qwen2.5:7b' is an Ollama tag but this device runs no Ollama - "
                       "using the model on "
                       "the app's own lane"));
}

// Whether an Ollama is on the device is asked through the node's loopback health probe: a 204
// is healthy too, and a refused port joins the node's cooldowns, unless a lane was launched on it
// a moment ago (then it may still be starting). A port on its cooldown is not asked again.
TEST(ModelPort, OllamaHealthIsTheNodesLoopbackProbe) {
  HttpClient http;
  const std::string none = R"({"models":[]})";
  sivo::testing::StubHttpServer no_content(
      [&none](const sivo::testing::StubRequest& req, sivo::testing::StubConnection& conn) {
        if (req.target == "/health")
          conn.send_response(204, "text/plain", "");
        else
          conn.send_response(200, "application/json", none);
      });
  testing::ScriptedOperatorLane lane{"tiny.gguf", {}};
  struct Case {
    const char* name;
    bool healthy_ollama;  // the 204 Ollama is among the ports
    bool just_launched;   // a lane was launched on the refusing port a moment ago
    bool refused;         // the search refuses (an Ollama answered without the tag)
    bool cooling;         // the refusing port is on the node's cooldowns afterwards
  };
  const Case cases[] = {
      {"a 204 Ollama is healthy", true, false, true, true},
      {"a refused port cools down", false, false, false, true},
      {"a port launched just now does not", false, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const lanes::test_ports::RefusingPort refusing;
    lanes::PortHolds holds;
    const auto now = std::chrono::steady_clock::now();
    if (c.just_launched) holds.reset_lane_port_state(refusing.port(), now);
    std::vector<uint16_t> ports{refusing.port()};
    if (c.healthy_ollama) ports.push_back(no_content.port());
    auto found = resolve_operator_model_port(
        http, nullptr, "qwen2.5:7b", lane.port(), MapEnv{},
        ModelPortSearch{.ollama_ports = ports, .warm_retry_pause = {}, .holds = &holds});
    EXPECT_EQ(!found, c.refused) << (found ? std::to_string(*found) : found.error().message);
    EXPECT_EQ(holds.probe_refused_cooling(refusing.port(), std::chrono::steady_clock::now()), c.cooling);
  }
}

TEST(ModelPort, TheWarmUpRetriesUntilTheLaneAnswersAndNeverFails) {
  log::Capture capture;
  HttpClient http;
  std::atomic<int> asked{0};
  sivo::testing::StubHttpServer loading(
      [&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
        // Loading: refused twice, then answered.
        if (asked.fetch_add(1) < 2) {
          conn.send_response(503, "application/json", R"({"error":"loading"})");
          return;
        }
        conn.send_response(200, "application/json", R"({"choices":[{"message":{"content":"y"}}]})");
      });
  confirm_lane_warm(http, nullptr, loading.port(), "tiny.gguf", std::chrono::milliseconds(0));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_TRUE(capture.contains(
      fmt::format("[operator] model lane on port {} confirmed warm after 2 warmup retries", loading.port())));

  const lanes::test_ports::RefusingPort refusing;
  const uint16_t dead = refusing.port();
  confirm_lane_warm(http, nullptr, dead, "tiny.gguf", std::chrono::milliseconds(0));
  EXPECT_TRUE(
      capture.contains(fmt::format("[operator] WARNING: model lane on port {} did not confirm warm within "
                                   "budget; proceeding (the run will "
                                   "report honestly if it can't generate)",
                                   dead)));
}

// On the node's main lane each warm-up attempt first takes its turn on the engine: while other work
// holds the engine past every attempt's limit nothing is sent and the warm-up gives up as it says,
// and once the engine is free the first attempt is answered.
TEST(ModelPort, EachWarmUpAttemptWaitsItsTurnOnTheEngine) {
  HttpClient http;
  std::atomic<int> asked{0};
  sivo::testing::StubHttpServer lane([&](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
    asked.fetch_add(1);
    conn.send_response(200, "application/json", R"({"choices":[{"message":{"content":"y"}}]})");
  });
  lanes::EngineTurnGates gates;
  const lanes::GatedPort gated{&gates, lane.port()};
  {
    const std::optional<lanes::EngineTurn> busy =
        gates.gate(lane.port())->try_acquire(lanes::EngineClaim::whole_port());
    ASSERT_TRUE(busy && busy->held());
    log::Capture capture;
    confirm_lane_warm(http, nullptr, lane.port(), "tiny.gguf", std::chrono::milliseconds(0), gated,
                      std::chrono::milliseconds(20));
    EXPECT_EQ(asked.load(), 0) << "no prompt reaches an engine that is taken";
    EXPECT_TRUE(capture.contains(fmt::format(
        "[operator] model lane on port {} gave the warm-up no turn within 20 ms", lane.port())));
    EXPECT_TRUE(capture.contains(
        fmt::format("[operator] WARNING: model lane on port {} did not confirm warm within budget", lane.port())));
  }
  log::Capture capture;
  confirm_lane_warm(http, nullptr, lane.port(), "tiny.gguf", std::chrono::milliseconds(0), gated);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(capture.contains("WARNING"));
  EXPECT_EQ(gates.gate(lane.port())->holding(), 0u) << "the turn is given back once the answer is read";
}

TEST(ModelPort, FindsAnOllamaBackend) {
  HttpClient http;
  auto tags = [](std::string body) {
    return [body](const sivo::testing::StubRequest&, sivo::testing::StubConnection& conn) {
      conn.send_response(200, "application/json", body);
    };
  };
  sivo::testing::StubHttpServer empty(tags(R"({"models":[]})"));
  sivo::testing::StubHttpServer two(
      tags(R"({"models":[{"name":"llama3.2:3b"},{"name":" QWEN2.5:7B "},{"model":"x"}]})"));
  sivo::testing::StubHttpServer other(tags(R"({"models":[{"name":"mistral:7b"},{"name":"phi3"}]})"));
  const lanes::test_ports::RefusingPort refusing;
  const uint16_t dead = refusing.port();
  auto found = find_ollama_backend(http, {dead, empty.port(), two.port()});
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->port, two.port());
  EXPECT_EQ(found->model, "QWEN2.5:7B");
  auto first = find_ollama_backend(http, {other.port()});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model, "mistral:7b");
  auto none = find_ollama_backend(http, {dead, empty.port()});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.rfind("no Ollama backend available (:", 0), 0u) << none.error().message;
  EXPECT_TRUE(none.error().message.ends_with(" -> no models)")) << none.error().message;
}

}  // namespace
}  // namespace sivo::operator_
