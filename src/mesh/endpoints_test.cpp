#include "mesh/endpoints.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::mesh {
namespace {

TEST(MeshEndpoints, KindsOfEndpoints) {
  const struct {
    std::string_view endpoint;
    std::string_view kind;
  } kCases[] = {
      {"https://desk.tail1234.ts.net", "tailscale"},
      {"http://100.101.2.3:18000", "tailscale"},
      {"http://[fd7a:115c:a1e0::5]:18000", "tailscale"},
      {"https://quiet-fox.trycloudflare.com", "tunnel"},
      {"https://node.example.com/via/quiet-fox.trycloudflare.com", "tunnel"},
      {"http://192.168.1.20:18000", "lan"},
      {"http://172.16.0.1:18000", "lan"},
      {"http://169.254.3.4:18000", "lan"},
      {"http://0.0.0.0:18000", "direct"},
      {"http://desk.local:18000", "lan"},
      {"http://[fd00::5]:18000", "lan"},
      {"http://172.32.0.1:18000", "direct"},
      {"http://127.0.0.1:18000", "direct"},  // loopback is no peer endpoint: no host
      {"http://localhost:18000", "direct"},
      {"http://desk:18000", "direct"},
      {"https://node.example.com", "direct"},
      {"http://8.8.8.8:18000", "direct"},
      {"", "direct"},
  };
  for (const auto& c : kCases) EXPECT_EQ(classify_endpoint_kind(c.endpoint), c.kind) << c.endpoint;
}

TEST(MeshEndpoints, HostsAndBaseUrls) {
  for (const auto& [endpoint, port] :
       std::vector<std::pair<std::string, uint16_t>>{{"http://desk.local:18000/x", 18000},
                                                     {"desk:80", 80},
                                                     {"https://[::1]:18001/", 18001},
                                                     {"https://[fe80::1]/", 0},
                                                     {"http://desk/", 0},
                                                     {"http://desk:70000/", 0},
                                                     {"http://desk:8a/", 0},
                                                     {" http://desk:8080 ", 8080}})
    EXPECT_EQ(port_of_endpoint(endpoint), port) << endpoint;
  EXPECT_EQ(host_of_url("http://User@Desk.Example:80/x"), "desk.example");
  EXPECT_EQ(host_of_url("https://[::1]:18000/"), "::1");
  EXPECT_EQ(host_of_url("http:///path"), std::nullopt);
  const struct {
    std::string_view in, out;
  } kCases[] = {
      {"", "http://127.0.0.1:18000"},
      {" https://node.example.com/ ", "https://node.example.com"},
      {"10.0.0.5:9000", "http://10.0.0.5:9000"},
      {"desk", "http://desk:18000"},
      {"desk:abc", "http://desk:abc:18000"},
      {"desk:70000", "http://desk:70000:18000"},
      {"[fe80::1]:9000", "http://[fe80::1]:9000"},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalize_server_base_url(c.in), c.out) << c.in;
  EXPECT_TRUE(is_loopback_endpoint("http://localhost:18000"));
  EXPECT_TRUE(is_loopback_endpoint("http://127.0.0.9:1"));
  EXPECT_FALSE(is_loopback_endpoint("http://192.168.0.1:1"));
}

TEST(MeshEndpoints, TheBestEndpointOfARecordGoesByKind) {
  const auto caps = [](nlohmann::json c) { return c.dump(); };
  const struct {
    const char* what;
    nlohmann::json record;
    std::optional<std::string> best;
  } kCases[] = {
      {"a tailnet candidate beats the device's own LAN endpoint",
       {{"endpoint", "http://192.168.1.5:18000"},
        {"capabilities", caps({{"endpoint_candidates",
                                {{{"endpoint", "https://node.example.com"}, {"source", "direct"}},
                                 {{"endpoint", "http://100.64.0.9:18000"}, {"source", "tailscale"}}}}})}},
       "http://100.64.0.9:18000"},
      {"the source word ranks, not the address, and a carried priority is not trusted",
       {{"endpoint", "http://100.64.0.9:18000"},
        {"capabilities", caps({{"endpoint_candidates",
                                {{{"endpoint", "http://192.168.1.5:18000"}, {"source", "tailscale"},
                                  {"priority", 9}}}}})}},
       "http://100.64.0.9:18000"},
      {"equal ranks go by their text",
       {{"capabilities", caps({{"endpoints", {{"direct", "https://b.example"}}},
                               {"endpoint_candidates", {{{"endpoint", "https://a.example"}}}}})}},
       "https://a.example"},
      {"a source word that is no kind ranks behind every kind",
       {{"endpoint", "http://192.168.1.5:18000"},
        {"capabilities", caps({{"endpoints", {{"ts", "http://100.64.0.9:18000"}}}})}},
       "http://192.168.1.5:18000"},
      {"a loopback endpoint is never a candidate, and capabilities may be an object",
       {{"endpoint", "http://127.0.0.1:18000"},
        {"capabilities", {{"endpoints", {{"lan", "http://192.168.1.7:18000/"}}}}}},
       "http://192.168.1.7:18000"},
      {"unreadable capabilities leave the device's own endpoint",
       {{"endpoint", "http://192.168.1.5:18000"}, {"capabilities", "{not json"}}, "http://192.168.1.5:18000"},
      {"a discovery listing names the other endpoints on the record itself, as bare texts",
       {{"endpoint", "http://192.168.1.9:18000"}, {"endpoint_candidates", {"https://laptop.tail9.ts.net"}}},
       "https://laptop.tail9.ts.net"},
      {"no endpoint", {{"endpoint", ""}}, std::nullopt},
      {"not a record", nlohmann::json::array(), std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(pick_peer_endpoint(c.record), c.best) << c.what;
}

}  // namespace
}  // namespace sivo::mesh

namespace sivo::mesh {
namespace {

// Judged by the address the fetch would reach, not by its spelling: every form of loopback and
// the unspecified address is refused, while LAN and tailnet addresses and names stay peers.
TEST(MeshEndpoints, APeerEndpointIsNeverALoopbackAddress) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case kCases[] = {
      {"  10.0.0.5:18000/ ", "http://10.0.0.5:18000"},
      {"https://node.example.com//", "https://node.example.com"},
      {"192.168.1.20:18000", "http://192.168.1.20:18000"},
      {"http://100.101.2.3:18000", "http://100.101.2.3:18000"},
      {"http://desk.local:18000", "http://desk.local:18000"},
      {"http://LocalHost:18000", std::nullopt},
      {"127.0.0.1:9", std::nullopt},
      {"http://[::1]:18000", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"   ", std::nullopt},
      // Shorter and numeric spellings of loopback, which the fetch reads as 127.0.0.1.
      {"http://127.1:18000", std::nullopt},
      {"127.0.1:18000", std::nullopt},
      {"http://2130706433:18000", std::nullopt},
      {"http://0x7f000001:18000", std::nullopt},
      {"http://0177.0.0.1:18000", std::nullopt},
      {"http://[::ffff:127.0.0.1]:18000", std::nullopt},
      {"http://localhost.:18000", std::nullopt},
      {"http://app.localhost:18000", std::nullopt},
      {"http://0:18000", std::nullopt},
      // Other addresses no peer has: link-local (the cloud metadata service) and multicast.
      {"http://169.254.169.254", std::nullopt},
      {"http://224.0.0.1:18000", std::nullopt},
      // Not a URL the fetch can read.
      {"http://desk:99999", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalize_peer_endpoint(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sivo::mesh
