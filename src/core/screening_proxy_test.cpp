#include "core/screening_proxy.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "core/socket_relay.h"
#include "core/testing/stub_http_server.h"

namespace sivo {
namespace {

using testing::StubConnection;
using testing::StubHttpServer;
using testing::StubRequest;

uint16_t proxy_port_of(const std::string& url) { return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))); }

// Sends `request` to the proxy and reads what comes back until `until` is seen or the peer closes.
std::string talk_to_proxy(int fd, const std::string& request, std::string_view until = {}) {
  EXPECT_TRUE(send_all(fd, request.data(), request.size()));
  std::string answer;
  char buffer[4096];
  for (;;) {
    if (!until.empty() && answer.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  return answer;
}

int dial_proxy(const ScreeningProxy& proxy) {
  return connect_to_address(IpAddress{.v6 = false, .bytes = {127, 0, 0, 1}}, proxy_port_of(proxy.url()));
}

class ScreeningProxyTest : public ::testing::Test {
 protected:
  StubHttpServer site{[](const StubRequest& r, StubConnection& c) { c.send_response(200, "text/plain", "clip of " + r.target); }};
  // The stand-in site is the one loopback origin the screen admits, plainly and as a tunnel.
  OutboundPolicy policy() const {
    OutboundPolicy p;
    p.loopback_origins = {"http://127.0.0.1:" + std::to_string(site.port()),
                          "https://127.0.0.1:" + std::to_string(site.port())};
    return p;
  }
};

TEST_F(ScreeningProxyTest, AnAdmittedRequestGoesOutInOriginFormAndATunnelCarriesBytesBothWays) {
  ScreeningProxy proxy(policy());
  ASSERT_TRUE(proxy.start());
  const std::string authority = "127.0.0.1:" + std::to_string(site.port());

  const int plain = dial_proxy(proxy);
  ASSERT_GE(plain, 0);
  const std::string answer = talk_to_proxy(plain,
                                      "GET http://" + authority + "/clip.mp4?q=1#part HTTP/1.1\r\nHost: " + authority +
                                          "\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n\r\n");
  ::close(plain);
  EXPECT_NE(answer.find("clip of /clip.mp4?q=1"), std::string::npos) << answer;
  ASSERT_EQ(site.requests().size(), 1u);
  const StubRequest seen = site.requests()[0];
  EXPECT_EQ(seen.target, "/clip.mp4?q=1");
  EXPECT_EQ(seen.header("host"), authority);
  EXPECT_EQ(seen.header("proxy-connection"), "");
  EXPECT_EQ(seen.header("connection"), "close");

  const int tunnel = dial_proxy(proxy);
  ASSERT_GE(tunnel, 0);
  const std::string established =
      talk_to_proxy(tunnel, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n", "\r\n\r\n");
  EXPECT_TRUE(established.starts_with("HTTP/1.1 200")) << established;
  const std::string through =
      talk_to_proxy(tunnel, "GET /inside HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
  ::close(tunnel);
  EXPECT_NE(through.find("clip of /inside"), std::string::npos) << through;
  EXPECT_EQ(proxy.admitted(), 2u);
  EXPECT_TRUE(proxy.refusals().empty());
}

TEST_F(ScreeningProxyTest, RefusedRequestsReachNothingAndTheScreensReasonsAreKept) {
  ScreeningProxy proxy(policy());
  ASSERT_TRUE(proxy.start());
  const std::string other_port = std::to_string(site.port() == 9 ? 10 : 9);
  struct Case {
    std::string request;
    std::string status;
    std::string reason;  // the screen's, kept; empty: not a screened refusal
  };
  const Case cases[] = {
      {"GET http://127.0.0.1:" + other_port + "/x HTTP/1.1\r\n\r\n", "403", "loopback targets are blocked"},
      {"GET http://localhost:" + std::to_string(site.port()) + "/x HTTP/1.1\r\n\r\n", "403",
       "resolved private or loopback targets are blocked"},
      {"CONNECT 10.0.0.1:443 HTTP/1.1\r\n\r\n", "403", "private network targets are blocked"},
      {"CONNECT 169.254.169.254:443 HTTP/1.1\r\n\r\n", "403", "private network targets are blocked"},
      {"GET /relative HTTP/1.1\r\n\r\n", "400", ""},
      {"GET https://127.0.0.1:" + std::to_string(site.port()) + "/x HTTP/1.1\r\n\r\n", "400", ""},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    const int fd = dial_proxy(proxy);
    ASSERT_GE(fd, 0);
    const std::string answer = talk_to_proxy(fd, c.request);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.request << " -> " << answer;
    if (!c.reason.empty()) {
      EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
      expected.push_back(c.reason);
    }
  }
  EXPECT_EQ(proxy.refusals(), expected);
  EXPECT_EQ(proxy.admitted(), 0u);
  EXPECT_TRUE(site.requests().empty());
}

TEST(ScreeningProxyBound, AnswersPastTheByteBoundAreCutAndSaidSo) {
  const std::string big(256 * 1024, 'v');
  StubHttpServer site([&](const StubRequest&, StubConnection& c) { c.send_response(200, "video/mp4", big); });
  OutboundPolicy policy;
  policy.loopback_origins = {"http://127.0.0.1:" + std::to_string(site.port())};
  ScreeningProxy proxy(policy, 64 * 1024);
  ASSERT_TRUE(proxy.start());
  const int fd = dial_proxy(proxy);
  ASSERT_GE(fd, 0);
  const std::string authority = "127.0.0.1:" + std::to_string(site.port());
  const std::string answer = talk_to_proxy(fd, "GET http://" + authority + "/big.mp4 HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 80);
  EXPECT_LE(answer.size(), 64u * 1024);
  EXPECT_EQ(proxy.refusals(), std::vector<std::string>{"the download passed its limit of 64 KB"});
}

TEST_F(ScreeningProxyTest, StoppingEndsAnOpenTunnel) {
  ScreeningProxy proxy(policy());
  ASSERT_TRUE(proxy.start());
  const int tunnel = dial_proxy(proxy);
  ASSERT_GE(tunnel, 0);
  const std::string authority = "127.0.0.1:" + std::to_string(site.port());
  ASSERT_TRUE(talk_to_proxy(tunnel, "CONNECT " + authority + " HTTP/1.1\r\n\r\n", "\r\n\r\n").starts_with("HTTP/1.1 200"));
  proxy.stop();
  char byte = 0;
  pollfd p{tunnel, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  EXPECT_EQ(::read(tunnel, &byte, 1), 0);
  ::close(tunnel);
}

}  // namespace
}  // namespace sivo
