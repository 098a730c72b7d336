// The peer-to-peer transport on loopback: the node key file, a ping answered, a wrong pin refused.
#include "mesh/p2p_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/log.h"
#include "core/testing/temp_dir.h"

namespace sivo::mesh::p2p {
namespace {

TEST(P2pTransport, TheNodeKeyIsMadeOnceAndKeptPrivate) {
  sivo::testing::TempDir dir;
  const auto data = dir.path() / "data";
  auto first = load_or_create_node_key(data);
  ASSERT_TRUE(first) << first.error().message;
  struct stat st {};
  ASSERT_EQ(stat((data / "p2p_node_key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 65);
  auto again = load_or_create_node_key(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->node_id(), first->node_id());
  EXPECT_EQ(first->node_id().size(), 64u);
}

// A damaged key file fails with its reason and is left as it was.
TEST(P2pTransport, ADamagedKeyFileIsRefusedAndKept) {
  struct Case {
    std::string content;
    const char* message;
  };
  const std::string good(64, 'a');
  for (const Case& c : {
           Case{std::string(63, 'a') + "\n", "p2p_node_key is corrupt: expected 64 hex chars, found 63"},
           Case{good.substr(0, 10) + "zz" + good.substr(12),
                "p2p_node_key is corrupt: non-hex chars at position 10"},
           Case{good.substr(0, 4) + "\xc3\xa9" + good.substr(6),
                "p2p_node_key is corrupt: non-ASCII byte in key"},
           Case{"  " + std::string(64, 'A') + " \n", nullptr},
       }) {
    sivo::testing::TempDir dir;
    std::ofstream(dir.path() / "p2p_node_key") << c.content;
    auto key = load_or_create_node_key(dir.path());
    std::ifstream after(dir.path() / "p2p_node_key");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), c.content);
    if (c.message == nullptr) {
      EXPECT_TRUE(key) << key.error().message;
      continue;
    }
    ASSERT_FALSE(key) << c.content;
    EXPECT_EQ(key.error().message, c.message);
  }
}

TEST(P2pTransport, TheSwitchIsExactlyOne) {
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c :
       {Case{"1", true}, Case{" 1 ", true}, Case{"true", false}, Case{"01", false}, Case{"yes", false}}) {
    MapEnv env({{"SIVO_P2P", c.value}});
    EXPECT_EQ(p2p_enabled(env), c.on) << c.value;
  }
}

TEST(P2pTransport, APingIsAnsweredAndAWrongPinRefused) {
  sivo::testing::TempDir dir;
  auto key = load_or_create_node_key(dir.path());
  ASSERT_TRUE(key);
  auto endpoint = start_p2p_endpoint(*key);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  const std::string address = "127.0.0.1:" + std::to_string((*endpoint)->port());
  auto rtt = ping_node(key->node_id(), address);
  ASSERT_TRUE(rtt) << rtt.error().message;
  EXPECT_GT(*rtt, 0.0);
  auto wrong = ping_node(std::string(64, '0'), address);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("not the one asked for"), std::string::npos) << wrong.error().message;
}

// The responder answers only a whole "sivo-ping"; any other payload gets no reply, the dialler
// learns it at once from the close, and the node logs which step failed.
TEST(P2pTransport, AWrongPayloadGetsNoReplyAndIsLogged) {
  sivo::testing::TempDir dir;
  auto key = load_or_create_node_key(dir.path());
  ASSERT_TRUE(key);
  auto endpoint = start_p2p_endpoint(*key);
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  const std::string address = "127.0.0.1:" + std::to_string((*endpoint)->port());
  const struct {
    std::string payload;
    const char* logged;  // with no reply: the line the node writes
    const char* reply;
  } cases[] = {
      {"sivo-ping", nullptr, "sivo-pong"},
      {"hello", "[QUIC] inbound ping failed: unexpected ping payload (5 bytes)", nullptr},
      {std::string(65, 'p'), "[QUIC] inbound ping failed: reading ping failed: ", nullptr},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    auto done = exchange_with_node(key->node_id(), address, c.payload);
    if (c.reply) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(done->reply, c.reply);
      EXPECT_FALSE(capture.contains(log::Stream::err, "inbound ping failed")) << c.payload;
      continue;
    }
    // The line is written before the close that ends the dialler's wait.
    EXPECT_FALSE(done) << c.payload;
    EXPECT_TRUE(capture.contains(log::Stream::err, c.logged)) << c.payload;
  }
}

}  // namespace
}  // namespace sivo::mesh::p2p
