// This device's Tailscale URL: the two settings first, then the client (a stand-in script that
// counts its runs), its answer kept per port and an answer that is no address refused.
#include "mesh/tailscale_endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/temp_dir.h"

namespace sivo::mesh {
namespace {

TEST(TailscaleEndpoint, TheStatusNamesTheNodeByItsDnsNameElseItsFirstAddress) {
  EXPECT_EQ(tailscale_url_from_status(
                R"({"Self":{"DNSName":"desk.tail1.ts.net.","TailscaleIPs":["100.64.0.9"]}})", 18000),
            "http://desk.tail1.ts.net:18000");
  EXPECT_EQ(tailscale_url_from_status(R"({"Self":{"DNSName":" ","TailscaleIPs":[7," 100.64.0.9 "]}})", 8080),
            "http://100.64.0.9:8080");
  EXPECT_EQ(tailscale_url_from_status(R"({"Self":{"TailscaleIPs":["127.0.0.1","100.64.0.9"]}})", 8080),
            std::nullopt)
      << "a first address that makes no endpoint ends the search";
  EXPECT_EQ(tailscale_url_from_status(R"({"Peer":{}})", 18000), std::nullopt);
  EXPECT_EQ(tailscale_url_from_status("not json", 18000), std::nullopt);
}

class TailscaleClient : public ::testing::Test {
 protected:
  // A client that answers `status --json` with `status` (exit 1 when empty) and `ip -4` with `ip`,
  // counting each run.
  std::string client(const std::string& status, const std::string& ip) {
    const auto script = dir.path() / "tailscale";
    std::ofstream(script) << "#!/bin/sh\necho run >> " << (dir.path() / "runs").string() << "\n"
                          << "if [ \"$1\" = status ]; then "
                          << (status.empty() ? "exit 1" : "printf '%s' '" + status + "'") << "; exit 0; fi\n"
                          << "printf '%s\\n' '" << ip << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script.string();
  }
  int runs() {
    std::ifstream in(dir.path() / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  sivo::testing::TempDir dir;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(TailscaleClient, TheSettingsComeFirstAndTheClientIsAskedOncePerPortAndMinute) {
  TailscaleEndpointCache cache(client(R"({"Self":{"DNSName":"desk.tail1.ts.net."}})", ""),
                               [this] { return now; });
  EXPECT_EQ(cache.resolve(MapEnv{{"SIVO_TAILSCALE_URL", "https://box.tail1.ts.net/"}}, 18000),
            "https://box.tail1.ts.net");
  EXPECT_EQ(cache.resolve(MapEnv{{"SIVO_TAILSCALE_HOST", "box"}}, 18000), "http://box:18000");
  EXPECT_EQ(runs(), 0);
  // A loopback URL is no Tailscale URL: the client is asked.
  EXPECT_EQ(cache.resolve(MapEnv{{"SIVO_TAILSCALE_URL", "http://127.0.0.1:18000"}}, 18000),
            "http://desk.tail1.ts.net:18000");
  EXPECT_EQ(runs(), 1);
  now += std::chrono::seconds(59);
  EXPECT_EQ(cache.resolve(MapEnv{}, 18000), "http://desk.tail1.ts.net:18000");
  EXPECT_EQ(runs(), 1) << "kept for 59 seconds";
  EXPECT_EQ(cache.resolve(MapEnv{}, 8080), "http://desk.tail1.ts.net:8080");
  EXPECT_EQ(runs(), 2) << "another port asks again";
  now += std::chrono::seconds(60);
  EXPECT_EQ(cache.resolve(MapEnv{}, 8080), "http://desk.tail1.ts.net:8080");
  EXPECT_EQ(runs(), 3);
}

TEST_F(TailscaleClient, WithoutAStatusTheFirstIpv4LineIsTakenAndNothingElseIs) {
  TailscaleEndpointCache by_ip(client("", "100.64.0.7"), [this] { return now; });
  EXPECT_EQ(by_ip.resolve(MapEnv{}, 18000), "http://100.64.0.7:18000");
  EXPECT_EQ(runs(), 2);
  TailscaleEndpointCache garbage(client("", "{\"Node\":{}}"), [this] { return now; });
  EXPECT_EQ(garbage.resolve(MapEnv{}, 18000), std::nullopt);
  TailscaleEndpointCache missing((dir.path() / "no-such-client").string(), [this] { return now; });
  EXPECT_EQ(missing.resolve(MapEnv{}, 18000), std::nullopt);
}

}  // namespace
}  // namespace sivo::mesh
