// The awaitable outbound fetcher: the same screen, pin and redirect rules as the blocking form,
// with the lookups on the blocking pool and the request on the client's loop.
#include "http/public_fetch_awaitable.h"

#include <gtest/gtest.h>

#include "core/testing/run_awaitable.h"
#include "core/testing/stub_http_server.h"

namespace sivo::http {
namespace {

using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

TEST(PublicFetchAwaitable, FetchesAPreviewOriginAndRefusesARedirectIntoLoopback) {
  StubHttpServer server([](const StubRequest& req, StubConnection& c) {
    if (req.target == "/page") {
      c.send_response(200, "text/plain", "preview");
    } else {
      c.send_response(302, "text/plain", "", {"Location: http://[::1]:1/"});
    }
  });
  BlockingPool pool("sivo-pf-test", 1 << 20, 2, {});
  HttpClient client;
  OutboundPolicy policy;
  auto origin = "http://preview.test:" + std::to_string(server.port());
  policy.loopback_origins = {origin};
  int lookups = 0;
  policy.resolver = [&lookups](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
    ++lookups;
    return std::vector<IpAddress>{*parse_ip_address("127.0.0.1")};
  };
  PublicFetchRequest ok{.url = origin + "/page"};
  auto r = sivo::testing::run_awaitable(fetch_public_url_awaitable(client, &pool, ok, policy));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->response.body, "preview");
  EXPECT_EQ(lookups, 1);

  PublicFetchRequest bounced{.url = origin + "/away"};
  auto refused = sivo::testing::run_awaitable(fetch_public_url_awaitable(client, &pool, bounced, policy));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::blocked);
  EXPECT_EQ(refused.error().message, "loopback targets are blocked");
}

}  // namespace
}  // namespace sivo::http
