// Which engine on a lane port a node takes as its lane, against real listeners on loopback: the
// owner's list of engines as the setting reads, the start-up's move off a port a stranger holds,
// and the supervisor's verdict when a lane is adopted or comes back (a stranger's port gets no
// probe and no request until the stranger has gone; an engine holding the node's key, or one the
// owner named, is the lane).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "lanes/engine_client.h"
#include "lanes/engine_ownership.h"
#include "lanes/lane_probes.h"
#include "lanes/lane_supervisor.h"
#include "lanes/testing/lane_test_ports.h"

namespace sivo::lanes {
namespace {

namespace fs = std::filesystem;

TEST(OwnerNamedEngines, TheSettingNamesLoopbackPortsOnly) {
  const std::pair<const char*, std::vector<uint16_t>> cases[] = {
      {"", {}},
      {"http://127.0.0.1:18080", {18080}},
      {" http://127.0.0.1:18081/ , http://127.0.0.1:18080,http://127.0.0.1:18081", {18081, 18080}},
      {"http://10.0.0.5:18080,http://example.com:18080,18080,http://127.0.0.1:0,http://127.0.0.1:x", {}},
      {"http://127.0.0.1:18080/v1,,http://127.0.0.1:65535", {18080, 65535}},
  };
  for (const auto& [value, ports] : cases)
    EXPECT_EQ(owner_named_engine_ports(MapEnv{{"SIVO_EXTERNAL_ENGINE_URLS", value}}), ports) << value;
  EXPECT_TRUE(owner_named_engine_ports(MapEnv{}).empty());
}

// An engine started by hand on the lane port: no key, everything open to anyone. It keeps what
// it was sent; with a key given it serves only the calls that carry it, as a keyed engine does.
class HandStartedEngine {
 public:
  explicit HandStartedEngine(std::string key = "") : key_(std::move(key)) {}
  uint16_t port() const { return server_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void answer(const testing::StubRequest& request, testing::StubConnection& c) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.method + " " + request.target);
    }
    if (request.target != "/health" && !key_.empty() && request.header("authorization") != "Bearer " + key_) {
      c.send_response(401, "application/json", R"({"error":"Invalid API Key"})");
      return;
    }
    c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"hand.gguf"}]})");
  }

  std::string key_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  testing::StubHttpServer server_{
      [this](const testing::StubRequest& request, testing::StubConnection& c) { answer(request, c); }};
};

// At start, whatever listens on a lane port that is neither the node's own engine nor one the
// owner named keeps the port, and the lane takes a free one; the operator port follows a main
// port it shares.
TEST(LanePortsAtStart, AListenerTheNodeDidNotStartKeepsItsPortUnlessTheOwnerNamedIt) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    bool listening;
    bool name_it;  // the owner names the listener's port
    bool operator_external;
    bool moves;
  };
  const Case cases[] = {
      {"nothing listens", false, false, false, false},
      {"an engine started by hand", true, false, false, true},
      {"the same engine named by the owner", true, true, false, false},
      {"the same engine as an operator lane named external", true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<HandStartedEngine> engine;
    uint16_t port = test_ports::quiet_free_port();
    if (c.listening) port = engine.emplace().port();
    EngineOwner owner{.engine = "/nonexistent/llama-server", .data_dir = dir.path()};
    owner.operator_lane_external = c.operator_external;
    if (c.name_it) owner.owner_named_ports = {port};
    LaneApiKeys refused;
    const LanePorts moved = move_lane_ports_off_foreign_engines(
        LanePorts{port, port, test_ports::quiet_free_port()}, owner, &refused);
    EXPECT_EQ(moved.main != port, c.moves);
    EXPECT_EQ(moved.operator_lane, moved.main);
    EXPECT_FALSE(refused.refusal(port));
    if (engine) {
      EXPECT_EQ(engine->requests(), std::vector<std::string>{}) << "the start-up asked the listener";
    }
  }
}

struct SupervisorOn {
  testing::TempDir dir;
  MapEnv env;
  std::optional<LaneSupervisor> lanes;
  void start(uint16_t port) {
    env.set("SIVO_LLAMA_SERVER_BIN", "/usr/bin/true");
    LaneConfig config;
    config.data_dir = dir.path();
    config.env = &env;
    config.detect_gpus = [] { return std::vector<GpuInfo>{}; };
    config.main_port = port;
    lanes.emplace(std::move(config));
  }
};

// A lane that comes back (its autostart) on a port where an engine someone else runs now
// answers: the lane stays down and says why, nothing is sent there (the probes fail, requests are
// addressed nowhere), and the engine is not even asked. Once it has gone the port is the node's
// again.
TEST(LaneAdoption, AnEngineTheNodeDidNotStartIsNotItsLaneAndGetsNothing) {
  SupervisorOn node;
  std::optional<HandStartedEngine> engine;
  engine.emplace();
  const uint16_t port = engine->port();
  node.start(port);
  LaneSupervisor& lanes = *node.lanes;
  LaneApiKeys& keys = lanes.runtime().api_keys;

  const AutostartOutcome outcome = lanes.autostart_llama_lane(port);
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(
      outcome.error.find(fmt::format("lane port {} is held by an engine that is not this node's", port)),
      std::string::npos)
      << outcome.error;
  ASSERT_TRUE(keys.refusal(port));
  EXPECT_EQ(*keys.refusal(port), outcome.error);
  const auto record = lanes.runtime().readiness.lookup(port);
  ASSERT_TRUE(record && record->last_loss);
  EXPECT_EQ(*record->last_loss, outcome.error);

  EXPECT_FALSE(probe_lane_health(keys, port));
  EXPECT_FALSE(probe_lane_model(keys, port));
  const HttpRequest chat = engine_chat_request(
      EngineDialect::openai, fmt::format("http://127.0.0.1:{}", port), &keys, port, "{}", std::nullopt);
  EXPECT_EQ(loopback_port_of(chat.url), std::nullopt) << chat.url;
  EXPECT_EQ(loopback_port_of(lane_get_request(&keys, port, "/props", std::chrono::seconds(1)).url),
            std::nullopt);
  EXPECT_EQ(engine->requests(), std::vector<std::string>{});

  engine.reset();
  EXPECT_FALSE(lanes.stranger_on_lane_port(port));
  EXPECT_FALSE(keys.refusal(port));
}

// What may be the lane without the node having a child there: an engine that holds the key the
// node keeps for the port (only an engine the node gave it to can), or one the owner named. An
// engine demanding some other key, or none, may not.
TEST(LaneAdoption, AnEngineHoldingTheNodesKeyOrNamedByTheOwnerIsTheLane) {
  const std::string ours = new_lane_api_key();
  struct Case {
    const char* what;
    std::string engine_key;
    bool node_holds_key;
    bool named;
    bool lane;
  };
  const Case cases[] = {
      {"it demands the key the node holds", ours, true, false, true},
      {"it demands another key", "another-nodes-key", true, false, false},
      {"it demands no key while the node holds one", "", true, false, false},
      {"the owner named it", "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandStartedEngine engine(c.engine_key);
    SupervisorOn node;
    if (c.named) node.env.set("SIVO_EXTERNAL_ENGINE_URLS", fmt::format("http://127.0.0.1:{}", engine.port()));
    node.start(engine.port());
    LaneApiKeys& keys = node.lanes->runtime().api_keys;
    if (c.node_holds_key) keys.set(engine.port(), ours);
    const auto why = node.lanes->stranger_on_lane_port(engine.port());
    EXPECT_EQ(!why, c.lane) << why.value_or("");
    EXPECT_EQ(probe_lane_health(keys, engine.port()), c.lane);
  }
}

}  // namespace
}  // namespace sivo::lanes
