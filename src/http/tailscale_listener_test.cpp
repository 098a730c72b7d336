#include "http/tailscale_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>

#include "core/log.h"

namespace sivo::http {
namespace {

TEST(TailscaleListener, WantedUnlessLanOrAnExactOffWord) {
  struct Case {
    std::optional<std::string> lan;
    std::optional<std::string> tailscale;
    bool wanted;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true}, {std::nullopt, "0", false},   {std::nullopt, "false", false},
      {std::nullopt, "off", false},       {std::nullopt, "no", false},  {std::nullopt, " no ", false},
      {std::nullopt, "False", true},      {std::nullopt, "NO", true},   {std::nullopt, "1", true},
      {std::nullopt, "", true},           {"yes", std::nullopt, false}, {"YES", std::nullopt, true},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.lan) env.set("SIVO_BIND_LAN", *c.lan);
    if (c.tailscale) env.set("SIVO_BIND_TAILSCALE", *c.tailscale);
    EXPECT_EQ(tailscale_listener_wanted(env), c.wanted)
        << "lan=" << c.lan.value_or("<unset>") << " tailscale=" << c.tailscale.value_or("<unset>");
  }
}

TEST(TailscaleListener, DottedIpv4Only) {
  EXPECT_TRUE(is_dotted_ipv4("100.101.102.103"));
  EXPECT_TRUE(is_dotted_ipv4("0.0.0.0"));
  for (const char* bad : {"", "fd7a:115c:a1e0::1", "100.101.102", "100.101.102.256", "100.064.1.1",
                          " 1.2.3.4", "1.2.3.4.5", "localhost"})
    EXPECT_FALSE(is_dotted_ipv4(bad)) << bad;
}

// A fake tailscale tool: canned outputs per sub-command; missing entries mean "not started".
struct FakeTool {
  std::map<std::string, ToolOutput> outputs;  // keyed by the first argument after the tool
  std::vector<std::vector<std::string>> calls;
  ToolRunner runner() {
    return [this](const std::vector<std::string>& argv) -> std::optional<ToolOutput> {
      calls.push_back(argv);
      auto it = outputs.find(argv.at(1));
      if (it == outputs.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(TailscaleListener, AddressLookupTable) {
  struct Case {
    const char* name;
    std::optional<ToolOutput> status;
    std::optional<ToolOutput> ip4;
    std::optional<std::string> expected;
    size_t calls;
  };
  const Case cases[] = {
      {"ipv6 first", ToolOutput{0, R"({"Self":{"TailscaleIPs":["fd7a:115c:a1e0::1","100.64.0.7"]}})"},
       std::nullopt, "100.64.0.7", 1},
      {"non-string skipped", ToolOutput{0, R"({"Self":{"TailscaleIPs":[7,null,"100.64.0.8"]}})"},
       std::nullopt, "100.64.0.8", 1},
      {"empty array falls back", ToolOutput{0, R"({"Self":{"TailscaleIPs":[]}})"},
       ToolOutput{0, "100.64.0.9\n"}, "100.64.0.9", 2},
      {"only ipv6 falls back", ToolOutput{0, R"({"Self":{"TailscaleIPs":["fd7a::1"]}})"},
       ToolOutput{0, "\n  junk\n  100.64.0.10  \n100.64.0.11\n"}, "100.64.0.10", 2},
      {"not an array falls back", ToolOutput{0, R"({"Self":{"TailscaleIPs":"100.64.0.1"}})"},
       ToolOutput{0, "100.64.0.12"}, "100.64.0.12", 2},
      {"garbage json falls back", ToolOutput{0, "Tailscale is stopped."}, ToolOutput{0, "100.64.0.13\r\n"},
       "100.64.0.13", 2},
      {"status failure falls back", ToolOutput{1, R"({"Self":{"TailscaleIPs":["100.64.0.1"]}})"},
       ToolOutput{0, "100.64.0.14\n"}, "100.64.0.14", 2},
      {"ip failure gives nothing", ToolOutput{0, "{}"}, ToolOutput{1, "100.64.0.15\n"}, std::nullopt, 2},
      {"ip prints no address", std::nullopt, ToolOutput{0, "fd7a::1\n\n"}, std::nullopt, 2},
      {"tool missing", std::nullopt, std::nullopt, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    FakeTool tool;
    if (c.status) tool.outputs["status"] = *c.status;
    if (c.ip4) tool.outputs["ip"] = *c.ip4;
    log::Capture capture;
    EXPECT_EQ(find_tailscale_ipv4(tool.runner()), c.expected) << c.name;
    ASSERT_EQ(tool.calls.size(), c.calls) << c.name;
    EXPECT_EQ(tool.calls[0], (std::vector<std::string>{"tailscale", "status", "--json"})) << c.name;
    if (c.calls == 2) {
      EXPECT_EQ(tool.calls[1], (std::vector<std::string>{"tailscale", "ip", "-4"})) << c.name;
    }
    EXPECT_TRUE(capture.lines().empty()) << c.name;
  }
}

TEST(TailscaleListener, BindsOnceAndReportsABusyAddress) {
  auto probe = bind_listen_socket("127.0.0.1", 0);
  ASSERT_TRUE(probe);
  const uint16_t port = probe->port();
  const std::string address_text = "127.0.0.1:" + std::to_string(port);

  log::Capture capture;
  EXPECT_FALSE(bind_tailscale_listener("127.0.0.1", port));
  EXPECT_TRUE(capture.contains(log::Stream::err, "[Sivo] Tailscale listener " + address_text +
                                                     " unavailable: Address already in use"));

  probe->close();
  auto listener = bind_tailscale_listener("127.0.0.1", port);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->address_text, address_text);
  EXPECT_EQ(listener->socket.port(), port);
  EXPECT_TRUE(::fcntl(listener->socket.fd(), F_GETFL) & O_NONBLOCK);
}

}  // namespace
}  // namespace sivo::http
