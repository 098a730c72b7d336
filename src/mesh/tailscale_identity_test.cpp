// The host handed to the Tailscale client and the identity read from its answer.
#include "mesh/tailscale_identity.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace sivo::mesh {
namespace {

TEST(TailscaleIdentity, OnlyAPlainHostReachesTheClientAndAlwaysAfterTheOptionsEnd) {
  struct Case {
    const char* endpoint;
    std::optional<std::string> host;
  };
  const Case kCases[] = {
      {"http://100.64.0.9:18000", "100.64.0.9"},
      {"https://desk.tail1234.ts.net/", "desk.tail1234.ts.net"},
      {"  laptop:9000/path ", "laptop"},
      {"http://--socket=/tmp/x:1", std::nullopt},
      {"http://-v", std::nullopt},
      {"http://a b:1", std::nullopt},
      {"http://host;rm:1", std::nullopt},
      {"http://", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(whois_host(c.endpoint), c.host) << c.endpoint;
  EXPECT_EQ(whois_arguments("laptop"), (std::vector<std::string>{"whois", "--json", "--", "laptop"}));
}

TEST(TailscaleIdentity, TheIdentityNamesTheNodeAndItsTailnet) {
  const auto id = read_tailscale_whois(nlohmann::json::parse(
      R"({"Node":{"Name":"desk.corp.ts.net."},"UserProfile":{"LoginName":"ann@example.com","ID":42}})"));
  EXPECT_TRUE(id.verified());
  EXPECT_EQ(id.text(), "desk.corp.ts.net@corp");
  EXPECT_EQ(id.user_id, 42);
  const auto short_name = read_tailscale_whois(nlohmann::json::parse(R"({"Node":{"Name":"desk.ts"}})"));
  EXPECT_EQ(short_name.text(), "desk.ts@");
  const auto by_hostname =
      read_tailscale_whois(nlohmann::json::parse(R"({"Node":{"Hostinfo":{"Hostname":"box"}}})"));
  EXPECT_EQ(by_hostname.node_name, "box");
  EXPECT_FALSE(read_tailscale_whois(nlohmann::json::object()).verified());
}

}  // namespace
}  // namespace sivo::mesh
