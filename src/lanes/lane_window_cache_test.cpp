// The lane window probe: /props answers and their window, the per-port cache that remembers a
// failed probe as 0 until the entry is removed, against loopback stand-in lanes.
#include "lanes/lane_window_cache.h"

#include <gtest/gtest.h>

#include "core/testing/stub_http_server.h"
#include "lanes/lane_api_keys.h"

namespace sivo::lanes {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

class LaneWindowProbeTest : public ::testing::Test {
 protected:
  std::optional<uint32_t> probe(uint16_t port) {
    return probe_lane_context_window(http_, &keys_, cache_, port);
  }
  lanes::LaneApiKeys keys_;
  HttpClient http_;
  LaneWindowCache cache_;
};

StubHttpServer::Handler props_answer(int status, std::string body, std::vector<std::string>* auth = nullptr) {
  return [=](const StubRequest& req, StubConnection& c) {
    EXPECT_EQ(req.target, "/props");
    if (auth) auth->push_back(req.header("authorization"));
    c.send_response(status, "application/json", body);
  };
}

TEST_F(LaneWindowProbeTest, AnswerIsCached) {
  std::vector<std::string> auth;
  StubHttpServer lane(props_answer(200, R"({"default_generation_settings":{"n_ctx":8192}})", &auth));
  keys_.set(lane.port(), "lane-key");
  EXPECT_EQ(probe(lane.port()), 8192u);
  EXPECT_EQ(probe(lane.port()), 8192u);
  EXPECT_EQ(lane.request_count(), 1u);
  EXPECT_EQ(auth, std::vector<std::string>{"Bearer lane-key"});
  EXPECT_EQ(cache_.lookup(lane.port()), 8192u);
}

TEST_F(LaneWindowProbeTest, FailedProbeIsRememberedUntilItsEntryIsRemoved) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {{503, R"({"n_ctx":4096})"}, {200, "not json"}, {200, R"({"slots":1})"}};
  for (const auto& c : cases) {
    StubHttpServer lane(props_answer(c.status, c.body));
    EXPECT_EQ(probe(lane.port()), std::nullopt) << c.body;
    EXPECT_EQ(probe(lane.port()), std::nullopt) << c.body;
    EXPECT_EQ(lane.request_count(), 1u) << c.body;
    EXPECT_EQ(cache_.lookup(lane.port()), 0u);
    cache_.remove(lane.port());
    EXPECT_EQ(probe(lane.port()), std::nullopt);
    EXPECT_EQ(lane.request_count(), 2u) << c.body;
    cache_.clear();
  }
}

TEST_F(LaneWindowProbeTest, LaneThatIsDownIsRecordedAsZero) {
  uint16_t port = 0;
  {
    StubHttpServer gone(props_answer(200, "{}"));
    port = gone.port();
  }
  EXPECT_EQ(probe(port), std::nullopt);
  EXPECT_EQ(cache_.lookup(port), 0u);
}

}  // namespace
}  // namespace sivo::lanes
