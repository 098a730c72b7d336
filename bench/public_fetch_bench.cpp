// Cost of the outbound fetcher's screen, pin and redirect bookkeeping: the same small loopback
// page fetched N times through the plain client and through `fetch_public_url` (named preview
// origin, an in-process resolver so no DNS time is counted). Prints one JSON line with the
// medians and the difference.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/public_fetch.h"
#include "core/testing/stub_http_server.h"

namespace {

using Steady = std::chrono::steady_clock;
constexpr int kRounds = 400;

double median_us(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace sivo;
  testing::StubHttpServer server([](const testing::StubRequest&, testing::StubConnection& c) {
    c.send_response(200, "text/html", std::string(4096, 'p'));
  });
  HttpClient client;
  auto plain_url = server.url("/page");
  auto origin = "http://bench.test:" + std::to_string(server.port());
  OutboundPolicy policy;
  policy.loopback_origins = {origin};
  auto loopback = *parse_ip_address("127.0.0.1");
  policy.resolver = [loopback](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{loopback};
  };
  std::vector<double> plain, screened;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Steady::now();
    auto a = client.fetch(HttpRequest{.url = plain_url});
    auto t1 = Steady::now();
    auto b = fetch_public_url(client, PublicFetchRequest{.url = origin + "/page"}, policy);
    auto t2 = Steady::now();
    if (!a || !b || a->body.size() != 4096 || b->response.body.size() != 4096) {
      std::fprintf(stderr, "fetch failed\n");
      return 1;
    }
    plain.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    screened.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double p = median_us(plain), s = median_us(screened);
  std::printf("{\"rounds\":%d,\"plain_p50_us\":%.1f,\"public_fetch_p50_us\":%.1f,\"added_p50_us\":%.1f}\n",
              kRounds, p, s, s - p);
  return 0;
}
