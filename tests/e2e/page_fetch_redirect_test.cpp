// The page fetch and knowledge-base address routes of the built binary following a public page's
// redirects. The test runs in a network namespace of its own (private_network.h), where a stand-in
// page on a documentation address plays a public host. The stand-in answers
// directly or redirects into the machine itself; a second stand-in on 127.0.0.1 records whether
// anything reached it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "http/percent_decode.h"
#include "node_harness.h"
#include "private_network.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

TEST(PageFetchRedirects, APublicPageIsReadAndEveryRedirectIntoTheMachineIsRefused) {
  const std::string entered = enter_private_network(kPublicStandIn);
  ASSERT_TRUE(entered.empty()) << entered;

  // What a fetch that got through to the machine itself would reach.
  StubHttpServer inside([](const StubRequest&, StubConnection& c) {
    c.send_response(200, "text/plain", "inside the machine");
  });
  const std::string inside_port = std::to_string(inside.port());

  TempDir work;
  const auto data = work.path() / "data";
  const uint16_t port = free_port();
  const std::string node_port = std::to_string(port);
  // The public page: /page answers; /to?n=K redirects to the K-th target below.
  const std::vector<std::string> kIntoTheMachine = {
      "http://127.0.0.1:" + inside_port + "/x",    "http://localhost:" + inside_port + "/x",
      "http://2130706433:" + inside_port + "/x",   "http://[::1]:" + inside_port + "/x",
      "http://127.0.0.1:" + node_port + "/health", "http://169.254.169.254/latest/meta-data/"};
  to_public_side();
  StubHttpServer outside(
      [&](const StubRequest& r, StubConnection& c) {
        if (r.target == "/page") {
          c.send_response(200, "text/html",
                          "<html><script>var hidden = 1;</script><body><p>Tide   tables</p></body></html>");
          return;
        }
        const auto at = r.target.find("n=");
        const size_t n = at == std::string::npos ? 0 : std::stoul(r.target.substr(at + 2));
        c.send_response(302, "text/plain", "", {"Location: " + kIntoTheMachine.at(n)});
      },
      0, kPublicStandIn);
  to_node_side();

  NodeProcess node(headless_node_env(data, port, free_port(), proxy_to_nowhere_env()), work.path());
  ASSERT_TRUE(node.wait_for_line("[Sivo Server] Headless node running", 30s)) << node.output();
  const std::vector<std::pair<std::string, std::string>> owner = {{"x-sivo-local-key", read_local_key(data)}};

  // The public page is read past the proxy that goes nowhere; only its visible text comes back.
  const std::string page = outside.url("/page");
  auto read = http_request(port, "GET", "/api/fetch?url=" + http::percent_encode_component(page), owner, 20s);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(json::parse(read->body, nullptr, false),
            (json{{"status", 200}, {"text", "Tide tables"}, {"url", page}}))
      << read->body;

  for (size_t n = 0; n < kIntoTheMachine.size(); ++n) {
    const std::string start = outside.url("/to?n=" + std::to_string(n));
    auto reply =
        http_request(port, "GET", "/api/fetch?url=" + http::percent_encode_component(start), owner, 20s);
    ASSERT_TRUE(reply.has_value()) << kIntoTheMachine[n];
    EXPECT_EQ(json::parse(reply->body, nullptr, false),
              (json{{"error", "Fetching private/internal addresses is not permitted"}}))
        << kIntoTheMachine[n] << ": " << reply->body;
  }
  // The knowledge base's address ingestion goes through the same fetcher: the public page is
  // taken in, and each redirect into the machine is refused with nothing stored.
  auto owner_json = owner;
  owner_json.emplace_back("content-type", "application/json");
  auto ingested = http_send(port, "POST", "/kb/ingest/url", owner_json, json{{"url", page}}.dump(), 20s);
  ASSERT_TRUE(ingested.has_value());
  const json taken = json::parse(ingested->body, nullptr, false);
  EXPECT_NE(taken.value("status", ""), "error") << ingested->body;
  for (size_t n = 0; n < kIntoTheMachine.size(); ++n) {
    const std::string start = outside.url("/to?n=" + std::to_string(n));
    auto refused = http_send(port, "POST", "/kb/ingest/url", owner_json, json{{"url", start}}.dump(), 20s);
    ASSERT_TRUE(refused.has_value()) << kIntoTheMachine[n];
    EXPECT_EQ(json::parse(refused->body, nullptr, false).value("status", ""), "error")
        << kIntoTheMachine[n] << ": " << refused->body;
  }
  auto documents = http_request(port, "GET", "/kb/documents", owner, 20s);
  ASSERT_TRUE(documents.has_value());
  EXPECT_EQ(json::parse(documents->body, nullptr, false).value("count", -1), 1) << documents->body;

  // Every redirect was asked for (once by each route), and none was followed.
  EXPECT_EQ(outside.requests().size(), 2 * (kIntoTheMachine.size() + 1));
  EXPECT_TRUE(inside.requests().empty());
}

}  // namespace
}  // namespace sivo::e2e
