// Telling an engine that an earlier run of this data folder left on a lane port from every other
// process: our executable, the port, and an argument naming a file inside our data folder.
#include "lanes/proc_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/testing/temp_dir.h"

namespace sivo::lanes {
namespace {

TEST(ProcTable, EngineOfOurDataFolder) {
  const std::filesystem::path engine = "/opt/engines/bin/llama-server";
  const std::filesystem::path data = "/home/u/.sivora";
  struct Case {
    const char* name;
    ProcessEntry p;
    bool ours;
  };
  auto entry = [&](std::filesystem::path exe, std::vector<std::string> args) {
    return ProcessEntry{4242, "llama-server", std::move(exe), std::move(args)};
  };
  const Case cases[] = {
      {"our key file",
       entry(engine, {"--port", "18080", "--api-key-file", "/home/u/.sivora/lanes/llama-18080.key"}), true},
      {"our slot folder", entry(engine, {"--slot-save-path", "/home/u/.sivora/kv-slots", "--port=18080"}),
       true},
      {"another data folder", entry(engine, {"--port", "18080", "--api-key-file", "/home/u/.other/lanes/k"}),
       false},
      {"a sibling folder sharing the prefix",
       entry(engine, {"--port", "18080", "--log-file", "/home/u/.sivora2/e"}), false},
      {"escaping with ..",
       entry(engine, {"--port", "18080", "--log-file", "/home/u/.sivora/../x/engine.log"}), false},
      {"another port", entry(engine, {"--port", "18081", "--api-key-file", "/home/u/.sivora/lanes/k"}),
       false},
      {"another build",
       entry("/usr/local/bin/llama-server", {"--port", "18080", "--api-key-file", "/home/u/.sivora/lanes/k"}),
       false},
      {"unknown executable",
       ProcessEntry{1, "llama-server", std::nullopt, {"--port", "18080", "/home/u/.sivora/k"}}, false},
      {"another program",
       ProcessEntry{1, "python3", "/usr/bin/python3", {"--port", "18080", "/home/u/.sivora/k"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_own_engine_of_data_dir(c.p, 18080, engine, data), c.ours);
  }
  // A relative data folder names nothing for sure.
  EXPECT_FALSE(is_own_engine_of_data_dir(cases[0].p, 18080, engine, "rel/data"));
}

// One read of each socket table tells which lane ports something listens on: a listening socket
// on IPv4 or IPv6 makes a port busy, a connection that only uses the port does not.
TEST(ProcTable, ListeningPortsAmongTheLanePorts) {
  sivo::testing::TempDir proc;
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 18080 (0x46A0) listens on IPv4; 18081 (0x46A1) only has an established connection; 18082
  // (0x46A2) listens on IPv6.
  proc.write("net/tcp",
             head +
                 "   0: 0100007F:46A0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 111 1\n"
                 "   1: 0100007F:46A1 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  0 0 112 1\n");
  proc.write("net/tcp6",
             head +
                 "   0: 00000000000000000000000001000000:46A2 00000000000000000000000000000000:0000 0A "
                 "00000000:00000000 00:00000000 00000000  0 0 113 1\n");
  EXPECT_EQ(listening_ports_among({18081, 18082, 18080, 18080, 18083}, proc.path()),
            (std::vector<uint16_t>{18082, 18080}));
  EXPECT_TRUE(listening_ports_among({18081, 18083}, proc.path()).empty());
  EXPECT_TRUE(listening_ports_among({18080}, proc.path() / "absent").empty());
}

// A port with a listener on loopback, IPv4 or IPv6 (an IPv6 wildcard listener takes IPv4 too),
// is in doubt; once the listener is closed the same port is surely free.
TEST(ProcTable, ALoopbackListenerPutsItsPortInDoubtUntilItCloses) {
  struct Case {
    const char* label;
    int family;
    bool wildcard;
  };
  const Case cases[] = {{"IPv4 loopback", AF_INET, false}, {"IPv6 wildcard", AF_INET6, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && c.family == AF_INET6) continue;  // no IPv6 on this machine
    ASSERT_GE(fd, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (c.family == AF_INET) {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_any;
      length = sizeof(sockaddr_in6);
      const int both = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    const uint16_t port = ntohs(c.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    EXPECT_FALSE(loopback_port_surely_free(port));
    ::close(fd);
    EXPECT_TRUE(loopback_port_surely_free(port));
  }
}

}  // namespace
}  // namespace sivo::lanes
