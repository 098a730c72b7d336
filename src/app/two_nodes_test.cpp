// Two nodes in one process: each server start builds its own application state, and nothing one
// node records (its lanes' readiness, engine gates and keys, its database, its ports, its start time) is
// seen by the other; nor do its port holds, lane supervisor and the lane ports its environment gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/route_families.h"
#include "app/testing/app_fixtures.h"
#include "core/env.h"
#include "core/request_context.h"
#include "core/testing/stub_http_server.h"
#include "core/time.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "http/loopback_client.h"
#include "lanes/lane_runtime_state.h"
#include "lanes/lane_supervisor.h"
#include "server/app_state.h"
#include "server/server_start.h"

namespace sivo::app {
namespace {

using nlohmann::json;

struct Node {
  testing::TempDir dir;
  std::shared_ptr<db::Database> db;
  ManualClock clock;
  uint16_t port = 0;
  std::shared_ptr<server::AppState> state;
  server::StartedServer server;  // declared last: the server stops before the rest goes

  // The node reads its lane ports from its environment: SIVO_LLAMA_PORT is `main_lane_port` (and
  // the operator lane the same port) unless `env` names them.
  void start(const MapEnv& env, const std::string& id, uint16_t main_lane_port, int64_t start_unix_ms) {
    MapEnv node_env = env;
    if (!env.get("SIVO_LLAMA_PORT")) node_env.set("SIVO_LLAMA_PORT", std::to_string(main_lane_port));
    auto opened = db::Database::open((dir.path() / "sivora.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = *opened;
    clock.set_system_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(start_unix_ms)));
    server::ServerStartArgs args;
    args.database = db;
    args.ui_folder = dir.path() / "ui";
    args.preferred_port = 0;
    args.device_id = id;
    args.device_name = id;
    args.register_routes = api::route_families_registrar({});
    args.local_key = "key-of-" + id;
    args.env = &node_env;
    args.clock = &clock;
    auto bound = server::bind_server_listener(std::move(args));
    ASSERT_TRUE(bound.has_value()) << bound.error().message;
    port = bound->port;
    state = bound->state;
    server = std::move(*bound);
  }

  // The full health report (a token row: the open /health says only that the node is up).
  json health() const {
    http::Headers owner;
    owner.add("x-sivo-local-key", "key-of-" + state->device_id);
    auto r = http::loopback_request(port, {"GET", "/api/health", owner, ""});
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  // The owner's provider list as GET /api/providers gives it.
  json providers() const {
    http::Headers owner;
    owner.add("x-sivo-local-key", "key-of-" + state->device_id);
    auto r = http::loopback_request(port, {"GET", "/api/providers", owner, ""});
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }
};

TEST(TwoNodes, EachServesItsOwnState) {
  const MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  Node a, b;
  a.start(env, "node-a", 18181, 1'000'000);
  b.start(env, "node-b", 18282, 2'000'000);
  ASSERT_NE(a.port, b.port);

  // A setting written through one node's database is absent from the other's.
  ASSERT_TRUE(db::upsert_setting(*a.db, nullptr, kOwnerAccountId, "active_model", "model-of-a").has_value());

  // Each node's supervisor records the model its main lane runs and when it became ready.
  a.state->lanes->readiness.update(18181, [](lanes::LaneReadinessRecord& r) {
    r.model = "lane-model-a";
    r.ready_at_ms = 1'000'300;
  });
  b.state->lanes->readiness.update(18282, [](lanes::LaneReadinessRecord& r) {
    r.model = "lane-model-b";
    r.ready_at_ms = 2'000'300;
  });

  const json ha = a.health(), hb = b.health();
  ASSERT_TRUE(ha.is_object());
  ASSERT_TRUE(hb.is_object());
  EXPECT_EQ(ha["device_id"], "node-a");
  EXPECT_EQ(hb["device_id"], "node-b");
  EXPECT_EQ(ha["server_port"], a.port);
  EXPECT_EQ(hb["server_port"], b.port);
  EXPECT_EQ(ha["llama_port"], 18181);
  EXPECT_EQ(hb["llama_port"], 18282);
  EXPECT_EQ(ha["runtime"]["chat"]["model"], "model-of-a");
  // Node B has no model setting: it reports the chat's own fallback, never node A's choice.
  EXPECT_NE(hb["runtime"]["chat"]["model"], "model-of-a");

  const json& lanes_a = ha["lane_readiness"]["lanes"];
  const json& lanes_b = hb["lane_readiness"]["lanes"];
  ASSERT_EQ(lanes_a.size(), 1u) << lanes_a.dump();
  EXPECT_EQ(lanes_a[0]["port"], 18181);
  ASSERT_EQ(lanes_b.size(), 1u) << lanes_b.dump();
  EXPECT_EQ(lanes_a[0]["model"], "lane-model-a");
  EXPECT_EQ(lanes_b[0]["port"], 18282);
  EXPECT_EQ(lanes_b[0]["model"], "lane-model-b");
  // Each node counts from its own start.
  EXPECT_EQ(lanes_a[0]["startup_to_ready_ms"], 300);
  EXPECT_EQ(lanes_b[0]["startup_to_ready_ms"], 300);
}

// Each node keeps the lane ports its own environment gives, and what it reports and addresses
// follows them: the health report's lane ports and the llama-server provider's address.
TEST(TwoNodes, EachKeepsTheLanePortsOfItsEnvironment) {
  const MapEnv env_a{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}, {"SIVO_LLAMA_PORT", "18181"}};
  const MapEnv env_b{{"SIVO_BIND_TAILSCALE", "0"},
                     {"SIVO_BIND_LAN", "0"},
                     {"SIVO_LLAMA_PORT", "18282"},
                     {"SIVO_OPERATOR_LLAMA_PORT", "18283"}};
  Node a, b;
  a.start(env_a, "node-a", 0, 1'000'000);
  b.start(env_b, "node-b", 0, 2'000'000);

  EXPECT_EQ(a.state->lanes->ports.main, 18181);
  EXPECT_EQ(a.state->lanes->ports.operator_lane, 18181);
  EXPECT_EQ(b.state->lanes->ports.main, 18282);
  EXPECT_EQ(b.state->lanes->ports.operator_lane, 18283);

  const json ha = a.health(), hb = b.health();
  ASSERT_TRUE(ha.is_object());
  ASSERT_TRUE(hb.is_object());
  EXPECT_EQ(ha["llama_port"], 18181);
  EXPECT_EQ(ha["operator_llama_port"], 18181);
  EXPECT_EQ(hb["llama_port"], 18282);
  EXPECT_EQ(hb["operator_llama_port"], 18283);

  const json pa = a.providers(), pb = b.providers();
  ASSERT_TRUE(pa.is_array() && !pa.empty()) << pa.dump();
  ASSERT_TRUE(pb.is_array() && !pb.empty()) << pb.dump();
  EXPECT_EQ(pa[0]["id"], "llama-server");
  EXPECT_EQ(pa[0]["api_url"], "http://127.0.0.1:18181");
  EXPECT_EQ(pb[0]["id"], "llama-server");
  EXPECT_EQ(pb[0]["api_url"], "http://127.0.0.1:18282");
}

// Each node hands its engines work through its own gates: a turn one node holds on a lane port
// does not stall the other node's lane on the same port number.
TEST(TwoNodes, EachGatesItsOwnEngines) {
  const MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  Node a, b;
  a.start(env, "node-a", 18181, 1'000'000);
  b.start(env, "node-b", 18181, 2'000'000);

  auto held = a.state->lanes->turn_gates.gate(18181)->try_acquire(lanes::EngineClaim::whole_port());
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(
      a.state->lanes->turn_gates.gate(18181)->try_acquire(lanes::EngineClaim::whole_port()).has_value())
      << "node a's turn is taken";
  EXPECT_TRUE(
      b.state->lanes->turn_gates.gate(18181)->try_acquire(lanes::EngineClaim::whole_port()).has_value())
      << "node b waits on node a";
}

// The key node a's supervisor gave the lane it launched on a port is never sent by node b, whose
// lane on the same port number demands a key of its own.
TEST(TwoNodes, EachKeepsItsOwnLaneKeys) {
  const MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  Node a, b;
  a.start(env, "node-a", 18181, 1'000'000);
  b.start(env, "node-b", 18181, 2'000'000);

  a.state->lanes->api_keys.set(18181, "key-of-a");
  EXPECT_EQ(a.state->lanes->api_keys.key(18181), "key-of-a");
  EXPECT_EQ(b.state->lanes->api_keys.key(18181), "");
  b.state->lanes->api_keys.set(18181, "key-of-b");
  EXPECT_EQ(a.state->lanes->api_keys.key(18181), "key-of-a");
  EXPECT_EQ(b.state->lanes->api_keys.auth_headers(18181),
            (HttpHeaders{{"Authorization", "Bearer key-of-b"}}));
}

// A refused connection node a noted for a lane port makes node a skip its health probes of that
// port for a while; node b, whose lane answers on the same port number, still probes and finds it
// healthy.
TEST(TwoNodes, EachKeepsItsOwnPortHolds) {
  const MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  sivo::testing::StubHttpServer lane([](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
        "close\r\n\r\n{}");
  });
  Node a, b;
  a.start(env, "node-a", lane.port(), 1'000'000);
  b.start(env, "node-b", lane.port(), 2'000'000);
  // Both chat on a file model of the local engine (a name with a colon would be an Ollama model,
  // which the health report judges by Ollama's own list).
  for (Node* n : {&a, &b})
    ASSERT_TRUE(
        db::upsert_setting(*n->db, nullptr, kOwnerAccountId, "active_model", "lane-model.gguf").has_value());

  a.state->lanes->port_holds.note_refused(lane.port(), std::chrono::steady_clock::now());
  const json ha = a.health(), hb = b.health();
  ASSERT_TRUE(ha.is_object());
  ASSERT_TRUE(hb.is_object());
  EXPECT_EQ(ha["runtime"]["chat"]["healthy"], false) << ha["runtime"].dump();
  EXPECT_EQ(hb["runtime"]["chat"]["healthy"], true) << hb["runtime"].dump();
}

// The supervisor one node's lane records hold is not the other node's.
TEST(TwoNodes, EachHoldsItsOwnLaneSupervisor) {
  const MapEnv env{{"SIVO_BIND_TAILSCALE", "0"}, {"SIVO_BIND_LAN", "0"}};
  Node a, b;
  a.start(env, "node-a", 18181, 1'000'000);
  b.start(env, "node-b", 18181, 2'000'000);

  lanes::LaneConfig config;
  config.data_dir = a.dir.path();
  config.env = &env;
  config.runtime = a.state->lanes;
  config.detect_gpus = [] { return std::vector<lanes::GpuInfo>{}; };
  auto supervisor = std::make_shared<lanes::LaneSupervisor>(std::move(config));
  a.state->lanes->supervisor.set(supervisor);

  EXPECT_EQ(a.state->lanes->supervisor.get(), supervisor);
  EXPECT_EQ(b.state->lanes->supervisor.get(), nullptr);
  // The records do not keep their supervisor alive: once the node lets it go, none is there.
  supervisor.reset();
  EXPECT_EQ(a.state->lanes->supervisor.get(), nullptr);
}

}  // namespace
}  // namespace sivo::app
