#include "http/loopback_client.h"

#include <gtest/gtest.h>

#include "http/listen_socket.h"

namespace sivo::http {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackClient, TimesOutOnAServerThatNeverAnswers) {
  // Listening but never accepting: the connection completes in the backlog and stays silent.
  auto silent = bind_listen_socket("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  auto r = loopback_request(silent->port(), LoopbackRequest{}, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "timed out");
}

TEST(LoopbackClient, RefusedConnectionIsAnError) {
  auto probe = bind_listen_socket("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  const uint16_t port = probe->port();
  probe->close();
  auto r = loopback_request(port, LoopbackRequest{}, 2s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message, "timed out");
}

}  // namespace
}  // namespace sivo::http
