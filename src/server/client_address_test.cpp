#include "server/client_address.h"

#include <gtest/gtest.h>

namespace sivo::server {
namespace {

http::Headers headers_of(std::initializer_list<std::pair<const char*, const char*>> list) {
  http::Headers h;
  for (const auto& [name, value] : list) h.add(name, value);
  return h;
}

TEST(ClientAddress, NormalisesHostTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"LocalHost:18000", "localhost"},
      {"[::1]:18000", "::1"},
      {"[ ::1 ]", "::1"},
      {"user:pw@127.0.0.1:8080", "127.0.0.1"},
      {"a@b@Example.COM", "example.com"},
      {"app.localhost.", "app.localhost"},
      {"  host.lan  ", "host.lan"},
      {"fe80::1", "fe80::1"},  // a bare IPv6 address keeps its colons
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_host(in), out) << in;
}

TEST(ClientAddress, LocalHostNames) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LOCALHOST:3000", true},
      {"ui.localhost", true},
      {"::1", true},
      {"[::1]:18000", true},
      {"127.0.0.1", true},
      {"127.8.9.10:80", true},
      {"localhost.evil.com", false},
      {"192.168.1.20:18000", false},
      {"", false},
      {"0.0.0.0", false},
      {"mylocalhost", false},
  };
  for (const auto& [in, local] : cases) EXPECT_EQ(is_local_host_name(in), local) << in;
}

TEST(ClientAddress, LoopbackPeers) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.255.0.9", true},   {"::1", true}, {"::ffff:127.0.0.1", false},
      {"10.0.0.1", false}, {"192.168.1.30", false}, {"", false},   {"localhost", false},
  };
  for (const auto& [in, loopback] : cases) EXPECT_EQ(is_loopback_peer(in), loopback) << in;
}

TEST(ClientAddress, ForwardedRequests) {
  struct Case {
    const char* name;
    http::Headers headers;
    bool forwarded;
  };
  const Case cases[] = {
      {"nothing", {}, false},
      {"desktop web view", headers_of({{"host", "127.0.0.1:18000"}, {"origin", "http://localhost:18000"}}),
       false},
      {"LAN host", headers_of({{"host", "192.168.1.20:18000"}, {"origin", "http://localhost:18000"}}), true},
      {"null origin ignored", headers_of({{"host", "127.0.0.1:18000"}, {"origin", "null"}}), false},
      {"NULL origin ignored", headers_of({{"origin", "NULL"}}), false},
      {"xff of two loopbacks", headers_of({{"x-forwarded-for", "127.0.0.1, ::1"}}), false},
      {"xff with a public address", headers_of({{"x-forwarded-for", "127.0.0.1, 203.0.113.9"}}), true},
      {"xff of blanks", headers_of({{"x-forwarded-for", " , "}}), false},
      {"upper-case referer with path", headers_of({{"referer", "http://LOCALHOST:18000/a/b?x=1#f"}}), false},
      {"foreign referer", headers_of({{"referer", "https://example.com/page"}}), true},
      {"foreign origin", headers_of({{"origin", "https://evil.example"}}), true},
      {"x-real-ip of loopback", headers_of({{"x-real-ip", "127.0.0.1"}}), true},
      {"cf-ray", headers_of({{"cf-ray", "abc"}}), true},
      {"x-forwarded-proto", headers_of({{"x-forwarded-proto", "https"}}), true},
      {"blank marker is absent", headers_of({{"cf-ray", "   "}}), false},
      {"forwarded", headers_of({{"forwarded", "for=127.0.0.1"}}), true},
      {"x-forwarded-host", headers_of({{"x-forwarded-host", "tunnel.example.com"}}), true},
      {"x-original-host local", headers_of({{"x-original-host", "localhost"}}), false},
      {"host that is not text", headers_of({{"host", "caf\xc3\xa9.lan"}}), false},
      {"names in any case", headers_of({{"Host", "127.0.0.1"}, {"X-Forwarded-Host", "a.example"}}), true},
      // A repeated header is judged by its first value, as a look-up by name finds it.
      {"a second host is not read", headers_of({{"host", "localhost"}, {"host", "192.168.1.20"}}), false},
      {"a first foreign host", headers_of({{"host", "192.168.1.20"}, {"host", "localhost"}}), true},
      {"a marker after local headers",
       headers_of({{"host", "127.0.0.1"}, {"origin", "http://127.0.0.1"}, {"fly-client-ip", "1.2.3.4"}}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(request_is_forwarded(c.headers), c.forwarded) << c.name;

  // Every marker counts, whatever its value.
  for (const char* marker :
       {"cf-ray", "cf-connecting-ip", "cf-ipcountry", "cf-visitor", "cf-worker", "cdn-loop", "x-real-ip",
        "x-client-ip", "true-client-ip", "fly-client-ip", "x-forwarded-proto", "x-forwarded-port"}) {
    EXPECT_TRUE(request_is_forwarded(headers_of({{marker, "127.0.0.1"}}))) << marker;
  }
}

TEST(ClientAddress, ClientKeys) {
  struct Case {
    const char* name;
    http::Peer peer;
    http::Headers headers;
    const char* key;
  };
  const Case cases[] = {
      {"LAN client cannot choose",
       {"192.168.1.30", 5000},
       headers_of({{"cf-connecting-ip", "10.0.0.1"}}),
       "192.168.1.30"},
      {"tunnel connector",
       {"127.0.0.1", 5000, true},
       headers_of({{"cf-connecting-ip", "198.51.100.4"}}),
       "198.51.100.4"},
      {"tunnel xff",
       {"127.0.0.1", 5000, true},
       headers_of({{"x-forwarded-for", "203.0.113.1, 198.51.100.7 ,"}}),
       "198.51.100.7"},
      {"a program on this machine cannot choose",
       {"127.0.0.1", 5000},
       headers_of({{"cf-connecting-ip", "198.51.100.4"}, {"x-forwarded-for", "198.51.100.7"}}),
       "127.0.0.1"},
      {"cf wins over xff",
       {"::1", 5000, true},
       headers_of({{"x-forwarded-for", "203.0.113.1"}, {"cf-connecting-ip", "198.51.100.4"}}),
       "198.51.100.4"},
      {"plain local", {"127.0.0.1", 5000}, {}, "127.0.0.1"},
      {"IPv6 peer", {"2001:db8::5", 5000}, headers_of({{"x-forwarded-for", "1.2.3.4"}}), "2001:db8::5"},
  };
  for (const auto& c : cases) EXPECT_EQ(forwarded_client_ip(c.peer, c.headers), c.key) << c.name;
}

TEST(ClientAddress, LocalUnforwardedRequests) {
  const http::Headers local_host = headers_of({{"host", "127.0.0.1:18000"}});
  EXPECT_TRUE(is_local_unforwarded_request({"127.0.0.1", 1}, local_host));
  EXPECT_TRUE(is_local_unforwarded_request({"::1", 1}, {}));
  EXPECT_FALSE(is_local_unforwarded_request({"::ffff:127.0.0.1", 1}, local_host));
  EXPECT_FALSE(is_local_unforwarded_request({"192.168.1.30", 1}, local_host));
  EXPECT_FALSE(is_local_unforwarded_request({"127.0.0.1", 1}, headers_of({{"cf-connecting-ip", "1.2.3.4"}})));
  // Through the tunnel nothing is local, whatever it names as its host.
  EXPECT_FALSE(is_local_unforwarded_request({"127.0.0.1", 1, true}, local_host));
}

}  // namespace
}  // namespace sivo::server
