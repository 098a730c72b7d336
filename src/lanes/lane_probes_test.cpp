// The loopback probes against small scripted servers on port 0, the /props and /slots rules, the
// port holds with an injected clock, and the readiness records.
#include "core/testing/closed_port.h"
#include "lanes/lane_probes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lanes/lane_api_keys.h"
#include "lanes/lane_readiness.h"
#include "lanes/port_holds.h"

namespace sivo::lanes {
namespace {

using nlohmann::json;

// Answers every connection with one fixed reply and remembers the last request.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        {
          std::lock_guard lock(mutex_);
          if (n > 0) last_request_.assign(buf, static_cast<size_t>(n));
        }
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::string last_request() {
    std::lock_guard lock(mutex_);
    return last_request_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string last_request_;
};

std::string http(const std::string& status_line, const std::string& body) {
  return status_line +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

TEST(LaneProbes, HealthNeedsHttp11Status200AndSendsTheKey) {
  ScriptedServer ok(http("HTTP/1.1 200 OK", "{\"status\":\"ok\"}"));
  ScriptedServer loading(http("HTTP/1.1 503 Service Unavailable", "{}"));
  ScriptedServer old(http("HTTP/1.0 200 OK", "{}"));
  LaneApiKeys keys;
  keys.set(ok.port(), "secret-key");
  EXPECT_TRUE(probe_lane_health(keys, ok.port()));
  EXPECT_NE(ok.last_request().find("Authorization: Bearer secret-key\r\n"), std::string::npos);
  EXPECT_TRUE(ok.last_request().starts_with("GET /health HTTP/1.1\r\nHost: 127.0.0.1:"));
  EXPECT_FALSE(probe_lane_health(keys, loading.port()));
  EXPECT_FALSE(probe_lane_health(keys, old.port()));
  const sivo::testing::RefusingLoopbackPort refusing;
  EXPECT_FALSE(probe_lane_health(keys, refusing.port()));
}

TEST(LaneProbes, ModelFromProps) {
  struct Case {
    json props;
    std::optional<std::string> want;
  } cases[] = {
      {{{"model_path", "C:\\models\\Qwen.gguf"}}, "Qwen.gguf"},
      {{{"model_path", 5}, {"model", "x.gguf"}}, std::nullopt},
      {{{"model_alias", " tiny.gguf "}}, "tiny.gguf"},
      {{{"default_generation_settings", {{"model_path", "/m/a.gguf"}}}, {"model", "b"}}, "a.gguf"},
      {{{"model_path", "/models/"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lane_model_path_from_props(c.props), c.want) << c.props.dump();
  ScriptedServer s(http("HTTP/1.1 200 OK", "{\"model_path\":\"/x/y/tiny-llama.gguf\"}"));
  EXPECT_EQ(probe_lane_model(LaneApiKeys{}, s.port()), "tiny-llama.gguf");
}

TEST(LaneProbes, SlotsLargestWindow) {
  EXPECT_EQ(largest_slot_n_ctx(http("HTTP/1.1 200 OK", "[{\"n_ctx\":32768},{\"n_ctx\":65536}]")), 65536u);
  EXPECT_EQ(largest_slot_n_ctx(http("HTTP/1.1 200 OK", "{\"n_ctx\":1}")), std::nullopt);
  EXPECT_EQ(largest_slot_n_ctx(http("HTTP/1.1 200 OK", "[{\"id\":0}]")), std::nullopt);
  EXPECT_EQ(largest_slot_n_ctx("[{\"n_ctx\":99999999999}]"), 4294967295u);
  ScriptedServer s(http("HTTP/1.1 200 OK", "[{\"n_ctx\":8192}]"));
  EXPECT_EQ(probe_llama_slots(LaneApiKeys{}, s.port()), 8192u);
}

TEST(LaneProbes, RefusedPortCoolsDownUnlessJustLaunched) {
  PortHolds holds;
  ManualClock clock;
  const sivo::testing::RefusingLoopbackPort refusing;
  const uint16_t port = refusing.port();
  EXPECT_FALSE(probe_loopback_health(LaneApiKeys{}, holds, port, clock));
  EXPECT_TRUE(holds.probe_refused_cooling(port, clock.steady_now()));
  clock.advance(std::chrono::seconds(31));
  EXPECT_FALSE(holds.probe_refused_cooling(port, clock.steady_now()));

  holds.clear();
  holds.reset_lane_port_state(port, clock.steady_now());
  clock.advance(std::chrono::seconds(5));
  EXPECT_FALSE(probe_loopback_health(LaneApiKeys{}, holds, port, clock));
  EXPECT_FALSE(holds.probe_refused_cooling(port, clock.steady_now()));

  ScriptedServer s("HTTP/1.0 204 No Content\r\n\r\n");
  EXPECT_TRUE(probe_loopback_health(LaneApiKeys{}, holds, s.port(), clock));
}

TEST(PortHolds, HoldsAndRecentLaunches) {
  PortHolds h;
  ManualClock clock;
  const auto t0 = clock.steady_now();
  EXPECT_FALSE(h.hold_lane_port(18080, std::chrono::seconds(60), t0));
  EXPECT_TRUE(h.lane_port_on_hold(18080, t0 + std::chrono::seconds(59)));
  EXPECT_FALSE(h.lane_port_on_hold(18080, t0 + std::chrono::seconds(60)));
  h.reset_lane_port_state(18080, t0);
  EXPECT_FALSE(h.lane_port_on_hold(18080, t0));
  EXPECT_TRUE(h.lane_port_recently_launched(18080, t0 + std::chrono::seconds(14)));
  EXPECT_FALSE(h.lane_port_recently_launched(18080, t0 + std::chrono::seconds(15)));
  EXPECT_TRUE(h.hold_lane_port(18080, std::chrono::seconds(60), t0 + std::chrono::seconds(1)));
}

TEST(LaneReadiness, States) {
  const uint64_t now = 1'000'000;
  const uint64_t ttl = 600'000;
  LaneReadinessRecord warming;
  warming.launch_started_ms = now - 1500;
  warming.model = "m.gguf";
  LaneReadinessRecord ready = warming;
  ready.measurement = LaneTokenMeasurement{std::nullopt, std::nullopt, 42, now - 10};
  LaneReadinessRecord stale = ready;
  stale.measurement->measured_at_ms = now - 700'000;
  LaneReadinessRecord lost;
  lost.last_loss = "the app stopped this lane";
  struct Case {
    std::optional<LaneReadinessRecord> rec;
    const char* state;
    const char* why;
  } cases[] = {
      {std::nullopt, "cold", "the app has never brought a model up on this port"},
      {LaneReadinessRecord{}, "cold", "nothing on this port has produced a token in this session"},
      {warming, "warming", "the app is bringing this lane up; 1500 ms so far"},
      {ready, "ready", "a token came out of this lane in 42 ms, 10 ms ago"},
      {stale, "unproven",
       "the last token out of this lane was 700 s ago, which is too long to stand for it now"},
      {lost, "unproven", "the app stopped this lane"},
  };
  for (const auto& c : cases) {
    auto r = classify_lane_readiness(c.rec, now, ttl);
    EXPECT_STREQ(lane_readiness_state_name(r), c.state);
    EXPECT_EQ(describe_lane_readiness(r), c.why);
  }
  MapEnv env{{"SIVO_LANE_READY_TTL_SECS", "2"}};
  EXPECT_EQ(lane_ready_ttl_ms(env), 5000u);
  EXPECT_EQ(lane_ready_ttl_ms(MapEnv{}), 600000u);
  EXPECT_EQ(lane_ready_ttl_ms(MapEnv{{"SIVO_LANE_READY_TTL_SECS", "x"}}), 600000u);
  EXPECT_EQ(lane_ready_ttl_ms(MapEnv{{"SIVO_LANE_READY_TTL_SECS", " 90000 "}}), 86400000u);
  EXPECT_EQ(lane_ready_ttl_ms(MapEnv{{"SIVO_LANE_READY_TTL_SECS", "99999999999999"}}), 86400000u);
  EXPECT_EQ(lane_ready_ttl_ms(MapEnv{{"SIVO_LANE_READY_TTL_SECS", "-3"}}), 600000u);
}

// A thread keeps a copy of the records it read; every change of its map, and a switch to another
// map, shows in its next read.
TEST(LaneReadiness, AThreadsCopyOfTheRecordsFollowsEveryChangeAndEachMap) {
  const auto ports_of = [](const std::vector<LaneReadinessRecord>& records) {
    std::vector<uint16_t> ports;
    for (const auto& r : records) ports.push_back(r.port);
    return ports;
  };
  LaneReadinessMap first;
  LaneReadinessMap second;
  EXPECT_TRUE(first.records().empty());
  first.update(9002, [](LaneReadinessRecord& r) { r.model = "b.gguf"; });
  first.update(9001, [](LaneReadinessRecord& r) { r.model = "a.gguf"; });
  EXPECT_EQ(ports_of(first.records()), (std::vector<uint16_t>{9001, 9002}));
  second.update(9100, [](LaneReadinessRecord& r) { r.model = "c.gguf"; });
  EXPECT_EQ(ports_of(second.records()), (std::vector<uint16_t>{9100}));
  EXPECT_EQ(ports_of(first.records()), (std::vector<uint16_t>{9001, 9002}));

  EXPECT_EQ(first.lookup(9001)->model, "a.gguf");
  EXPECT_FALSE(first.lookup(9100).has_value()) << "another map's port";
  EXPECT_EQ(second.lookup(9100)->model, "c.gguf");
  first.update(9001, [](LaneReadinessRecord& r) { r.model = "a2.gguf"; });
  EXPECT_EQ(first.lookup(9001)->model, "a2.gguf") << "a look-up right after a change sees it";
  // A change that writes another port into the record leaves it its own port's.
  first.update(9002, [](LaneReadinessRecord& r) { r.port = 1; });
  EXPECT_EQ(first.lookup(9002)->model, "b.gguf");
  EXPECT_FALSE(first.lookup(1).has_value());
  ASSERT_EQ(first.records().size(), 2u);
  EXPECT_EQ(first.records()[0].model, "a2.gguf");
  // Another thread's reads and this thread's copy do not mix.
  std::thread([&] { EXPECT_EQ(first.records()[0].model, "a2.gguf"); }).join();
  first.clear();
  EXPECT_TRUE(first.records().empty());
  EXPECT_FALSE(first.lookup(9001).has_value());
  EXPECT_EQ(ports_of(second.records()), (std::vector<uint16_t>{9100}));
}

// A turn's token proves a lane the node brought up, as a probe does, and renews an old proof; a
// port the node has no record of (another engine's) gets none.
TEST(LaneReadiness, AChatsTokenProvesTheNodesLane) {
  constexpr uint64_t kTtl = 600000;
  LaneReadinessMap map;
  record_lane_token(11434, 40, 1000, map);
  EXPECT_FALSE(map.lookup(11434)) << "not a lane of the node's";

  map.update(1234, [](LaneReadinessRecord& r) { r.launch_started_ms = 100; });
  record_lane_token(1234, 40, 1000, map);
  const auto first = lane_readiness_json(1234, 1010, kTtl, 0, map);
  EXPECT_EQ(first["state"], "ready") << first.dump();
  EXPECT_EQ(first["first_token_ms"], 40);
  EXPECT_EQ(first["measured_at_ms"], 1000);

  // Long after, the old proof reads unproven; the next chat's token makes it ready again, and the
  // lane stays ready since its first token.
  EXPECT_EQ(lane_readiness_json(1234, 1000 + kTtl + 1, kTtl, 0, map)["state"], "unproven");
  record_lane_token(1234, 25, 1000 + kTtl + 5, map);
  const auto renewed = lane_readiness_json(1234, 1000 + kTtl + 6, kTtl, 0, map);
  EXPECT_EQ(renewed["state"], "ready") << renewed.dump();
  EXPECT_EQ(renewed["first_token_ms"], 25);
  EXPECT_EQ(map.lookup(1234)->ready_at_ms, 1000u);
}

TEST(LaneReadiness, JsonAndLoss) {
  LaneReadinessMap map;
  auto unseen = lane_readiness_json(1234, 5, 600000, 0, map);
  EXPECT_EQ(unseen["state"], "cold");
  EXPECT_EQ(unseen["ready"], false);
  EXPECT_TRUE(unseen["model"].is_null());
  EXPECT_TRUE(unseen["startup_to_ready_ms"].is_null());

  map.update(1234, [](LaneReadinessRecord& r) {
    r.launch_started_ms = 100;
    r.model = "m.gguf";
  });
  record_lane_loss(1234, "the app stopped this lane", 200, map);
  auto lost = lane_readiness_json(1234, 300, 600000, 0, map);
  EXPECT_EQ(lost["state"], "unproven");
  EXPECT_EQ(lost["last_loss"], "the app stopped this lane");
  EXPECT_EQ(lost["last_loss_at_ms"], 200);

  map.update(1234, [](LaneReadinessRecord& r) {
    r.measurement = LaneTokenMeasurement{std::nullopt, std::nullopt, 7, 400};
    r.ready_at_ms = 400;
  });
  auto ready = lane_readiness_json(1234, 500, 600000, 150, map);
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["first_token_ms"], 7);
  EXPECT_TRUE(ready["thermal_c"].is_null());
  EXPECT_EQ(ready["startup_to_ready_ms"], 250);
}

}  // namespace
}  // namespace sivo::lanes
