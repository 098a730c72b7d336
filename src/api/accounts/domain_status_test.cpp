// The domain status: each method's words for what is live now, and a record read with its missing
// members counted as their defaults and its tunnel token never shown.
#include <gtest/gtest.h>

#include "api/accounts/domain_status_routes.h"

namespace sivo::api::accounts {
namespace {

using nlohmann::json;

TEST(DomainStatus, EachMethodReadsAsTheLiveStateSays) {
  DomainLiveState nothing;
  DomainLiveState tailnet;
  tailnet.tailscale = "http://desk.tail1.ts.net:18000";
  DomainLiveState tunnel;
  tunnel.tunnel_running = true;
  tunnel.tunnel_url = "https://x.example";
  struct Case {
    json record;
    const DomainLiveState* live;
    const char* status;
    const char* detail;
  } cases[] = {
      {{{"method", "tailscale"}}, &tailnet, "connected", "http://desk.tail1.ts.net:18000"},
      {{{"method", "tailscale"}}, &nothing, "disconnected", ""},
      {{{"method", "cloudflare"}}, &tunnel, "connected", "https://x.example"},
      {{{"method", "cloudflare"}, {"cf_token", "sealed:abc"}}, &nothing, "configured", "Tunnel token saved"},
      {{{"method", "cloudflare"}, {"cf_token", ""}}, &nothing, "disconnected", ""},
      {{{"method", "custom"}, {"domain", "me.example"}, {"custom_ip", "203.0.113.4"}},
       &nothing,
       "configured",
       "me.example → 203.0.113.4"},
      {{{"method", "custom"}, {"domain", "me.example"}}, &nothing, "disconnected", ""},
      {json::object(), &nothing, "local", "LAN discovery disabled; Sivo prefers Tailscale then tunnel"},
      {{{"method", "none"}, {"allow_lan_discovery", true}}, &nothing, "local", "LAN discovery enabled"},
      {{{"method", "none"}, {"allow_lan_discovery", "yes"}},
       &nothing,
       "local",
       "LAN discovery disabled; Sivo prefers Tailscale then tunnel"},
      {{{"method", "carrier pigeon"}}, &tailnet, "disconnected", ""},
  };
  for (const Case& c : cases) {
    const auto [status, detail] = domain_status_words(c.record, *c.live);
    EXPECT_EQ(status, c.status) << c.record.dump();
    EXPECT_EQ(detail, c.detail) << c.record.dump();
  }
}

TEST(DomainStatus, TheDocumentFillsDefaultsAndNeverShowsTheTunnelToken) {
  DomainLiveState live;
  live.tailscale = "http://desk.tail1.ts.net:18000";
  live.preferred_endpoint = "http://desk.tail1.ts.net:18000";
  const json bare = build_domain_status({{"cf_token", "sealed:abc"}}, live);
  EXPECT_EQ(bare["method"], "none");
  EXPECT_EQ(bare["domain"], "");
  EXPECT_EQ(bare["sivo_url"], "http://desk.tail1.ts.net:18000");
  EXPECT_EQ(bare["tailscale"]["funnel"], bare["tailscale"]["running"]);
  EXPECT_EQ(bare["tailscale"]["hostname"], "http://desk.tail1.ts.net:18000");
  EXPECT_EQ(bare["tunnel"], (json{{"running", false}, {"url", nullptr}}));
  EXPECT_EQ(bare.dump().find("sealed:abc"), std::string::npos);
  const json named = build_domain_status({{"method", "custom"}, {"domain", "me.example"}}, live);
  EXPECT_EQ(named["sivo_url"], "https://me.example");
}

}  // namespace
}  // namespace sivo::api::accounts
