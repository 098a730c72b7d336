#include "http/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

#include "core/log.h"

namespace sivo::http {
namespace {

using std::chrono::milliseconds;

// Finds `count` consecutive free loopback ports and holds them (listening, so binds fail).
std::vector<ListenSocket> hold_consecutive_ports(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto probe = bind_listen_socket("127.0.0.1", 0);
    if (!probe) continue;
    const uint16_t base = probe->port();
    if (base + count > 65535) continue;
    std::vector<ListenSocket> held;
    held.push_back(std::move(*probe));
    for (int i = 1; i < count; ++i) {
      auto next = bind_listen_socket("127.0.0.1", static_cast<uint16_t>(base + i));
      if (!next) break;
      held.push_back(std::move(*next));
    }
    if (static_cast<int>(held.size()) == count) return held;
  }
  ADD_FAILURE() << "no run of " << count << " free ports";
  return {};
}

struct RecordingSleeper {
  std::vector<milliseconds> sleeps;
  std::function<void(size_t)> on_sleep;  // called with the sleep's number (1-based)
  Sleeper fn() {
    return [this](milliseconds d) {
      sleeps.push_back(d);
      if (on_sleep) on_sleep(sleeps.size());
    };
  }
};

size_t count_lines_containing(const log::Capture& capture, log::Stream stream, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : capture.lines())
    if (line.stream == stream && line.text.find(needle) != std::string::npos) ++n;
  return n;
}

bool is_non_blocking(const ListenSocket& s) { return (::fcntl(s.fd(), F_GETFL) & O_NONBLOCK) != 0; }

// One bind of the main listener: the ports the test holds busy (`port` is the first), the log it
// writes and the waits it asks for.
class MainListener : public ::testing::Test {
 protected:
  void hold_ports(int count) {
    held = hold_consecutive_ports(count);
    ASSERT_EQ(held.size(), static_cast<size_t>(count));
    port = held[0].port();
  }

  std::vector<ListenSocket> held;
  uint16_t port = 0;
  log::Capture capture;
  RecordingSleeper sleeper;
};

TEST(ListenSocket, IsCloseOnExecWithAddressReuseAndRealPort) {
  auto s = bind_listen_socket("127.0.0.1", 0);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_NE(s->port(), 0);
  EXPECT_EQ(s->address(), "127.0.0.1");
  EXPECT_TRUE(::fcntl(s->fd(), F_GETFD) & FD_CLOEXEC);
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(::getsockopt(s->fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_NE(reuse, 0);

  ListenSocket moved = std::move(*s);
  EXPECT_FALSE(s->valid());
  EXPECT_TRUE(moved.valid());
  EXPECT_FALSE(bind_listen_socket("not-an-ip", 0));
}

TEST_F(MainListener, FreePreferredPortIsBoundAtOnceQuietly) {
  ASSERT_NO_FATAL_FAILURE(hold_ports(1));
  held.clear();

  auto bound = bind_main_listener(MapEnv{}, port, sleeper.fn());
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->socket.port(), port);
  EXPECT_EQ(bound->bind_host, "127.0.0.1");
  EXPECT_EQ(bound->canonical_port, port);
  EXPECT_TRUE(is_non_blocking(bound->socket));
  EXPECT_TRUE(sleeper.sleeps.empty());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(MainListener, BusyPortWaitsTwentyTimesThenTakesTheNextWithWarning) {
  ASSERT_NO_FATAL_FAILURE(hold_ports(2));
  held.pop_back();  // the next port is free

  auto bound = bind_main_listener(MapEnv{}, port, sleeper.fn());
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->socket.port(), port + 1);
  EXPECT_EQ(bound->canonical_port, port);
  EXPECT_TRUE(is_non_blocking(bound->socket));
  EXPECT_EQ(sleeper.sleeps, std::vector<milliseconds>(20, milliseconds(400)));

  const std::string busy = "[Sivo] Port " + std::to_string(port) +
                           " busy (previous instance shutting down) — waiting for it to free";
  EXPECT_EQ(count_lines_containing(capture, log::Stream::out, busy), 1u);
  const std::string warning = "[Sivo] WARNING: canonical port " + std::to_string(port) +
                              " never freed; bound " + std::to_string(port + 1) +
                              " instead. Clients targeting " + std::to_string(port) + " will not connect.";
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[1].stream, log::Stream::err);
  EXPECT_EQ(capture.lines()[1].text, warning);
}

// The wait for a busy preferred port is a setting of whole milliseconds (0-8000): its last pause is
// cut to what is left of it, 0 waits not at all, and a value above 8000 or not a number keeps 8 s.
TEST_F(MainListener, TheBusyWaitFollowsItsSetting) {
  struct Case {
    std::optional<std::string> value;
    std::vector<milliseconds> sleeps;
  };
  const std::vector<milliseconds> whole(20, milliseconds(400));
  const Case cases[] = {
      {std::nullopt, whole},
      {"1000", {milliseconds(400), milliseconds(400), milliseconds(200)}},
      {"150", {milliseconds(150)}},
      {"0", {}},
      {"99999", whole},
      {"soon", whole},
  };
  ASSERT_NO_FATAL_FAILURE(hold_ports(2));
  held.pop_back();  // the next port is free
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    MapEnv env;
    if (c.value) env.set("SIVO_PORT_BUSY_WAIT_MS", *c.value);
    sleeper.sleeps.clear();
    auto bound = bind_main_listener(env, port, sleeper.fn());
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(bound->socket.port(), port + 1);
    EXPECT_EQ(sleeper.sleeps, c.sleeps);
  }
}

TEST_F(MainListener, PortFreedWhileWaitingIsTakenWithoutWarning) {
  ASSERT_NO_FATAL_FAILURE(hold_ports(1));

  sleeper.on_sleep = [&](size_t n) {
    if (n == 3) held.clear();  // the previous instance finally lets go
  };
  auto bound = bind_with_port_fallback("127.0.0.1", port, sleeper.fn());
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(bound->port(), port);
  EXPECT_EQ(sleeper.sleeps.size(), 3u);
  EXPECT_EQ(count_lines_containing(capture, log::Stream::out, "busy (previous instance shutting down)"), 1u);
  EXPECT_EQ(count_lines_containing(capture, log::Stream::err, "WARNING"), 0u);
}

TEST_F(MainListener, AllElevenPortsBusyFailsWithTheRange) {
  ASSERT_NO_FATAL_FAILURE(hold_ports(11));

  auto bound = bind_with_port_fallback("127.0.0.1", port, sleeper.fn());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "Failed to bind ports " + std::to_string(port) + "-" +
                                       std::to_string(port + 10) + ": Address already in use");
  EXPECT_EQ(sleeper.sleeps.size(), 20u);
}

TEST_F(MainListener, FallbackRangeStopsAtTheLastPort) {
  for (uint32_t p = 65530; p <= 65535; ++p)
    if (auto s = bind_listen_socket("127.0.0.1", static_cast<uint16_t>(p))) held.push_back(std::move(*s));
  // Ports that could not be held are busy with something else: busy either way.

  auto bound = bind_with_port_fallback("127.0.0.1", 65530, sleeper.fn());
  ASSERT_FALSE(bound);
  EXPECT_TRUE(bound.error().message.starts_with("Failed to bind ports 65530-65535: "))
      << bound.error().message;
}

TEST(BindAddress, LanSwitchTakesExactLowerCaseWordsAfterTrim) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"1", true},       {"true", true}, {"on", true},    {"yes", true},
      {" yes ", true},       {"\tyes\n", true}, {"YES", false}, {"True", false}, {"0", false},
      {"2", false},          {"", false},       {"y", false},
  };
  for (const auto& c : cases) {
    MapEnv env;
    if (c.value) env.set("SIVO_BIND_LAN", *c.value);
    EXPECT_EQ(bind_lan_enabled(env), c.on) << (c.value ? "'" + *c.value + "'" : "unset");

    log::Capture capture;
    const std::string host = choose_bind_host(env);
    EXPECT_EQ(host, c.on ? "0.0.0.0" : "127.0.0.1");
    EXPECT_EQ(
        capture.contains(log::Stream::out,
                         "[Sivo] SIVO_BIND_LAN set — binding 0.0.0.0 (LAN-reachable). Ensure all clients "
                         "authenticate."),
        c.on);
  }
}

}  // namespace
}  // namespace sivo::http
