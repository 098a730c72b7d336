// Devices of one account kept in step across a real network: each node runs in a network
// namespace of its own on a bridge the test makes, reached at its own address. Pairing by code,
// the pull of a peer's log (its interval set to one second), deletes and memory forgets going
// back the other way, messages and memories written on either device of a conversation reaching
// the other, a change that fails to apply holding the pull until it applies, a change relayed
// through a middle device with its origin kept, what never leaves a device (another account's
// rows, secret settings), the limits of a push, the peer token's reach, the sync socket, the
// conversation mirror, work handed to the best-placed device and followed there, and peer calls
// over HTTPS pinned to the peer's node key.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/testing/stub_http_server.h"
#include "http/http_server.h"
#include "http/listen_socket.h"
#include "http/testing/websocket_test_client.h"
#include "http/tls_identity.h"
#include "mesh_network.h"
#include "node_harness.h"

namespace sivo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint16_t kPort = 18000;
// The pull runs every second; a change has this long to reach the other device.
constexpr auto kSyncWindow = 8s;

struct MeshNode {
  std::string ns;
  TempDir dir;
  std::filesystem::path data;
  std::unique_ptr<NodeProcess> process;
  std::string key;
  std::string id;
  std::unique_ptr<TempDir> dir_keep;  // a further folder of the node's (its home), removed with it
  std::map<std::string, std::string> env;  // what it was started with, for a start again

  std::filesystem::path db() const { return data / "sivora.db"; }
};

// Starts (or starts again) the node's process on its data folder, in its namespace; false when it
// did not come up.
bool run_mesh_node(MeshNode& node, int index, const std::map<std::string, std::string>& more, uint16_t lane) {
  std::map<std::string, std::string> extra{{"SIVO_BIND_LAN", "1"},
                                           {"SIVO_MESH_SYNC_START_SECS", "1"},
                                           {"SIVO_MESH_SYNC_INTERVAL_SECS", "1"},
                                           // wrong pairing codes answered after 20 ms, doubling
                                           {"SIVO_PAIR_FAIL_DELAY_MS", "20"},
                                           {"SIVO_DEVICE_NAME", "node" + std::to_string(index)}};
  for (const auto& [k, v] : more) extra[k] = v;
  InNamespace inside(node.ns);
  if (!inside.ok()) return false;
  node.process.reset();
  node.env = headless_node_env(node.data, kPort, lane, extra);
  node.process = std::make_unique<NodeProcess>(node.env, node.dir.path());
  return node.process->wait_for_line("[Sivo Server] Headless node running", 30s);
}

std::unique_ptr<MeshNode> start_mesh_node(const MeshNetwork& net, int index,
                                          const std::map<std::string, std::string>& more = {},
                                          uint16_t lane = 0) {
  auto node = std::make_unique<MeshNode>();
  node->ns = net.ns(index);
  node->data = node->dir.path() / "data";
  std::filesystem::create_directories(node->data);
  if (!run_mesh_node(*node, index, more, lane)) return nullptr;
  node->key = read_local_key(node->data);
  node->id = read_file_bytes(node->data / "device_id");
  while (!node->id.empty() && std::isspace(static_cast<unsigned char>(node->id.back()))) node->id.pop_back();
  return node;
}

// A folder of its own in /tmp itself, the temporary folder every user and program of the machine
// shares (whatever TMPDIR says), removed at the end.
class SharedTmpFolder {
 public:
  SharedTmpFolder() {
    std::string pattern = "/tmp/sivo_shared_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SharedTmpFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SharedTmpFolder(const SharedTmpFolder&) = delete;
  SharedTmpFolder& operator=(const SharedTmpFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A request of the node's own user on its machine (the local key), from inside its namespace.
std::optional<HttpReply> call(const MeshNode& node, const std::string& method, const std::string& path,
                              const std::string& body = "", const std::string& bearer = "") {
  InNamespace inside(node.ns);
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (bearer.empty())
    headers.emplace_back("x-sivo-local-key", node.key);
  else
    headers.emplace_back("Authorization", "Bearer " + bearer);
  return http_send(kPort, method, path, headers, body, 20s);
}

json call_json(const MeshNode& node, const std::string& method, const std::string& path,
               const std::string& body = "", const std::string& bearer = "") {
  auto reply = call(node, method, path, body, bearer);
  if (!reply) return json();
  return json::parse(reply->body, nullptr, false);
}

// `joiner` types the code that `holder` shows, naming the holder's address.
json pair_by_code(const MeshNetwork& net, const MeshNode& holder, int holder_index, const MeshNode& joiner) {
  const json code = call_json(holder, "POST", "/api/mesh/pair/generate", "{}");
  if (!code.is_object() || !code["code"].is_string()) return json();
  return call_json(joiner, "POST", "/api/mesh/pair/connect",
                   json{{"code", code["code"]}, {"endpoint", net.base_url(holder_index, kPort)}}.dump());
}

std::vector<std::string> column(const MeshNode& node, const std::string& sql) {
  return read_node_column(node.db(), sql);
}

bool eventually(const std::function<bool()>& done) { return wait_until(done, kSyncWindow); }

// The node's mesh status once a document built by asking the peers is kept: the first look answers
// at once with the saved peers not asked yet and starts that build.
json probed_status(const MeshNode& node) {
  json status;
  wait_until(
      [&] {
        status = call_json(node, "GET", "/api/mesh/status");
        return status.value("probed", false);
      },
      30s);
  return status;
}

// The upgrade headers of the node's own user on its machine.
http::Headers local_key_headers(const MeshNode& node) {
  http::Headers headers;
  headers.add("x-sivo-local-key", node.key);
  return headers;
}

// A request from inside `ns` to another node's address, with no credential (what any device on
// the network can send) or with a bearer token. The answer's body. An https `url` is asked over
// TLS 1.3, the node's self-signed key taken as it is.
std::string post_from(const std::string& ns, const std::string& url, const json& body,
                      const std::string& bearer = "") {
  const std::string auth = bearer.empty() ? "" : " -H " + shell_quoted("Authorization: Bearer " + bearer);
  return command_output("ip netns exec " + shell_quoted(ns) +
                        " curl -s -k --tlsv1.3 -m 15 -X POST -H 'Content-Type: application/json'" + auth +
                        " --data-binary " + shell_quoted(body.dump()) + " " + shell_quoted(url));
}

// `path` at the node's port over TLS, as a paired device whose pairing is pinned to the node's key
// calls it (its token is refused in clear from the network).
std::string tls_url(const MeshNetwork& net, int node, const std::string& path) {
  return "https://" + net.address(node) + ":" + std::to_string(kPort) + path;
}

// Runs `sql` on the node's database file from outside the node, as another writer would; false
// when it failed.
bool write_node_rows(const MeshNode& node, const std::string& sql) {
  sqlite3* db = nullptr;
  bool written = false;
  if (sqlite3_open_v2(node.db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    written = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return written;
}

// The conversation on `node` that the conversation `id` of `home` stands for; empty until there is one.
std::string copy_of(const MeshNode& node, const MeshNode& home, int64_t id) {
  const auto mapped = column(node, "SELECT value FROM settings WHERE key = 'sync_conv_map_" + home.id + "_" +
                                       std::to_string(id) + "'");
  return mapped.empty() ? "" : mapped.at(0);
}

std::vector<std::string> contents(const MeshNode& node, const std::string& conversation) {
  return column(node,
                "SELECT content FROM messages WHERE conversation_id = " + conversation + " ORDER BY id");
}

std::string title_of(const MeshNode& node, const std::string& conversation) {
  const auto titles = column(node, "SELECT title FROM conversations WHERE id = " + conversation);
  return titles.empty() ? std::string("(none)") : titles.at(0);
}

class MeshSync : public ::testing::Test {
 protected:
  void start(int nodes) {
    net = std::make_unique<MeshNetwork>(nodes);
    ASSERT_EQ(net->failure(), "");
    for (int i = 0; i < nodes; ++i) {
      auto node = start_mesh_node(*net, i);
      ASSERT_NE(node, nullptr) << "node " << i << " did not start";
      this->nodes.push_back(std::move(node));
    }
  }
  MeshNode& node(int i) { return *nodes.at(static_cast<size_t>(i)); }
  // Starts two nodes, pairs them and opens a conversation titled `title` on node 0: its id there
  // and the copy node 1 holds once the copy has arrived.
  std::pair<int64_t, std::string> two_nodes_sharing(const std::string& title) {
    start(2);
    if (pair_by_code(*net, node(0), 0, node(1)).value("ok", false) != true) return {};
    const int64_t conv =
        call_json(node(0), "POST", "/api/conversations", json{{"title", title}}.dump()).value("id", int64_t{0});
    std::string copy;
    if (conv < 1 || !eventually([&] { return !(copy = copy_of(node(1), node(0), conv)).empty(); })) return {};
    return {conv, copy};
  }
  void TearDown() override {
    nodes.clear();  // the nodes stop before their namespaces go
    net.reset();
  }
  std::unique_ptr<MeshNetwork> net;
  std::vector<std::unique_ptr<MeshNode>> nodes;
};

TEST_F(MeshSync, TwoNodesPairByCodeAndKeepConversationsAndMemoriesInStep) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const json paired = pair_by_code(*net, a, 0, b);
  ASSERT_EQ(paired.value("ok", false), true) << paired.dump();
  EXPECT_EQ(paired.value("device_id", ""), a.id);
  EXPECT_FALSE(paired.contains("token")) << "the peer's token is kept, not shown";
  // Each side holds the other's token and the address it was paired at.
  EXPECT_EQ(column(b, "SELECT value FROM settings WHERE key = 'peer_endpoint_" + a.id + "'"),
            std::vector<std::string>{net->base_url(0, kPort)});
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_endpoint_" + b.id + "'"),
            std::vector<std::string>{net->base_url(1, kPort)});
  EXPECT_EQ(column(a, "SELECT count(*) FROM settings WHERE key = 'peer_token_" + b.id + "' AND value <> ''"),
            std::vector<std::string>{"1"});
  // The sync status names this device and the device it paired with.
  const json status = call_json(b, "GET", "/api/sync");
  EXPECT_EQ(status.value("connected", false), true) << status.dump();
  EXPECT_EQ(status["this_device"].value("device_id", ""), b.id);
  EXPECT_NE(status["devices"].dump().find(a.id), std::string::npos);
  // The code is spent.
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'pair_code'"), std::vector<std::string>{""});

  const json created = call_json(a, "POST", "/api/conversations", R"({"title":"Trip plans"})");
  const int64_t conv = created.value("id", int64_t{0});
  ASSERT_GT(conv, 0);
  ASSERT_TRUE(call(a, "POST", "/api/conversations/" + std::to_string(conv) + "/messages",
                   R"({"role":"user","content":"Book the train for Friday"})"));
  const std::string map_key = "sync_conv_map_" + a.id + "_" + std::to_string(conv);
  ASSERT_TRUE(eventually(
      [&] { return !column(b, "SELECT value FROM settings WHERE key = '" + map_key + "'").empty(); }));
  const std::string on_b = column(b, "SELECT value FROM settings WHERE key = '" + map_key + "'").at(0);
  EXPECT_EQ(column(b, "SELECT title FROM conversations WHERE id = " + on_b),
            std::vector<std::string>{"Trip plans"});
  ASSERT_TRUE(eventually([&] {
    return column(b, "SELECT content FROM messages WHERE conversation_id = " + on_b) ==
           std::vector<std::string>{"Book the train for Friday"};
  }));

  // Memories travel, and so does their forget, which leaves a tombstone on the other device too.
  ASSERT_TRUE(
      call(a, "POST", "/api/memory", R"({"key":"favourite_colour","value":"teal","type":"preference"})"));
  ASSERT_TRUE(eventually([&] {
    return column(b, "SELECT value FROM memory WHERE key = 'favourite_colour'") ==
           std::vector<std::string>{"teal"};
  }));
  ASSERT_TRUE(call(a, "DELETE", "/api/memory", R"({"key":"favourite_colour"})"));
  ASSERT_TRUE(eventually(
      [&] { return column(b, "SELECT value FROM memory WHERE key = 'favourite_colour'").empty(); }));
  EXPECT_EQ(column(b, "SELECT count(*) FROM memory_tombstones WHERE key = 'favourite_colour'"),
            std::vector<std::string>{"1"});

  // A delete on the device that holds the copy removes the conversation where it began.
  ASSERT_TRUE(call(b, "DELETE", "/api/conversations/" + on_b));
  ASSERT_TRUE(eventually(
      [&] { return column(a, "SELECT id FROM conversations WHERE id = " + std::to_string(conv)).empty(); }));

  // Nothing goes round: after a few more pulls each log holds what it held.
  const auto rows_a = column(a, "SELECT count(*) FROM sync_log");
  const auto rows_b = column(b, "SELECT count(*) FROM sync_log");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(column(a, "SELECT count(*) FROM sync_log"), rows_a);
  EXPECT_EQ(column(b, "SELECT count(*) FROM sync_log"), rows_b);
}

TEST_F(MeshSync, WhatEitherDeviceWritesIntoAConversationReachesTheOther) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const auto post_message = [&](const MeshNode& n, const std::string& conversation, const std::string& text) {
    return call(n, "POST", "/api/conversations/" + conversation + "/messages",
                json{{"role", "user"}, {"content", text}}.dump());
  };
  // One conversation begins on each device.
  const int64_t on_a =
      call_json(a, "POST", "/api/conversations", R"({"title":"Began on A"})").value("id", int64_t{0});
  const int64_t on_b =
      call_json(b, "POST", "/api/conversations", R"({"title":"Began on B"})").value("id", int64_t{0});
  ASSERT_GT(on_a, 0);
  ASSERT_GT(on_b, 0);
  ASSERT_TRUE(post_message(a, std::to_string(on_a), "a: first"));
  ASSERT_TRUE(post_message(b, std::to_string(on_b), "b: first"));
  std::string a_copy_on_b, b_copy_on_a;
  ASSERT_TRUE(eventually([&] {
    a_copy_on_b = copy_of(b, a, on_a);
    b_copy_on_a = copy_of(a, b, on_b);
    return !a_copy_on_b.empty() && !b_copy_on_a.empty();
  }));
  // Each device answers in the other's conversation, in the copy it holds.
  ASSERT_TRUE(post_message(b, a_copy_on_b, "b: reply in A's"));
  ASSERT_TRUE(post_message(a, b_copy_on_a, "a: reply in B's"));
  const std::vector<std::string> in_a{"a: first", "b: reply in A's"};
  const std::vector<std::string> in_b{"b: first", "a: reply in B's"};
  EXPECT_TRUE(eventually([&] {
    return contents(a, std::to_string(on_a)) == in_a && contents(b, a_copy_on_b) == in_a &&
           contents(b, std::to_string(on_b)) == in_b && contents(a, b_copy_on_a) == in_b;
  })) << "A's conversation on A: "
      << json(contents(a, std::to_string(on_a))).dump() << "; on B: " << json(contents(b, a_copy_on_b)).dump()
      << "; B's conversation on B: " << json(contents(b, std::to_string(on_b))).dump()
      << "; on A: " << json(contents(a, b_copy_on_a)).dump();
  // No device opened a second conversation for a copy of its own.
  EXPECT_EQ(column(a, "SELECT count(*) FROM conversations"), std::vector<std::string>{"2"});
  EXPECT_EQ(column(b, "SELECT count(*) FROM conversations"), std::vector<std::string>{"2"});

  // An operator run B records in its copy is listed in A's conversation, and nothing of it comes
  // back to B as A's own.
  ASSERT_TRUE(write_node_rows(b,
                              "INSERT INTO operator_sessions (id, conversation_id, title, status, device_id) "
                              "VALUES ('run-on-b', " +
                                  a_copy_on_b + ", 'B''s run', 'done', '" + b.id + "')"));
  EXPECT_TRUE(eventually([&] {
    return column(a,
                  "SELECT conversation_id || ' ' || status FROM operator_sessions WHERE id = 'run-on-b'") ==
           std::vector<std::string>{std::to_string(on_a) + " done"};
  }));

  // Memories and their forgets travel from B to A too.
  ASSERT_TRUE(call(b, "POST", "/api/memory", R"({"key":"home_city","value":"Porto","type":"preference"})"));
  ASSERT_TRUE(eventually([&] {
    return column(a, "SELECT value FROM memory WHERE key = 'home_city'") == std::vector<std::string>{"Porto"};
  }));
  ASSERT_TRUE(call(b, "DELETE", "/api/memory", R"({"key":"home_city"})"));
  ASSERT_TRUE(
      eventually([&] { return column(a, "SELECT value FROM memory WHERE key = 'home_city'").empty(); }));
  EXPECT_EQ(column(a, "SELECT count(*) FROM memory_tombstones WHERE key = 'home_city'"),
            std::vector<std::string>{"1"});

  // A delete made on A of its copy of B's conversation removes it where it began.
  ASSERT_TRUE(call(a, "DELETE", "/api/conversations/" + b_copy_on_a));
  ASSERT_TRUE(eventually(
      [&] { return column(b, "SELECT id FROM conversations WHERE id = " + std::to_string(on_b)).empty(); }));

  // Nothing goes round: after a few more pulls each log holds what it held.
  const auto rows_a = column(a, "SELECT count(*) FROM sync_log");
  const auto rows_b = column(b, "SELECT count(*) FROM sync_log");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(column(a, "SELECT count(*) FROM sync_log"), rows_a);
  EXPECT_EQ(column(b, "SELECT count(*) FROM sync_log"), rows_b);
}

// A change that does not apply holds the feed for a few pulls (what it needs may still arrive in
// order), then is set aside, said, and tried again at each pull: the changes after it go on.
TEST_F(MeshSync, AChangeThatFailsToApplyHoldsThePullAWhileThenIsSetAsideAndTriedAgain) {
  const auto [conv, on_b] = two_nodes_sharing("Held");
  ASSERT_FALSE(on_b.empty());
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  // A's log gains a message for a conversation B has never seen (its conversation row is not in
  // the feed), then a message B can apply.
  ASSERT_TRUE(write_node_rows(
      a,
      "INSERT INTO sync_log (table_name, row_id, operation, data, user_id) VALUES ('messages', 0, 'INSERT', "
      "json_object('conv_id', 987654, 'role', 'user', 'content', 'held back'), 1)"));
  const std::string held_seq = column(a, "SELECT max(seq) FROM sync_log").at(0);
  ASSERT_TRUE(call(a, "POST", "/api/conversations/" + std::to_string(conv) + "/messages",
                   R"({"role":"user","content":"after it"})"));
  const std::string held_line = "[Sync] WARNING: peer " + a.id + " change seq " + held_seq;
  ASSERT_TRUE(b.process->wait_for_line(held_line + " (messages INSERT) did not apply", kSyncWindow))
      << b.process->output();
  // Held: B's cursor stands before the change and nothing after it is here yet.
  const std::string cursor_key = "mesh_sync_cursor_" + a.id;
  const auto cursor = column(b, "SELECT value FROM settings WHERE key = '" + cursor_key + "'");
  ASSERT_EQ(cursor.size(), 1u);
  EXPECT_LT(std::stoll(cursor.at(0)), std::stoll(held_seq));
  EXPECT_TRUE(contents(b, on_b).empty());
  // A few pulls on it is set aside, and what follows it arrives.
  ASSERT_TRUE(b.process->wait_for_line(held_line + " (messages INSERT) does not apply", kSyncWindow))
      << b.process->output();
  EXPECT_TRUE(eventually([&] { return contents(b, on_b) == std::vector<std::string>{"after it"}; }))
      << json(contents(b, on_b)).dump();
  EXPECT_EQ(column(b, "SELECT peer || ' ' || peer_seq || ' ' || conversation_id FROM sync_set_aside"),
            std::vector<std::string>{a.id + " " + held_seq + " 987654"});
  // Once the change can apply, the next pull applies it and lets it go.
  ASSERT_TRUE(write_node_setting(b.db(), 1, "sync_conv_map_" + a.id + "_987654", on_b));
  EXPECT_TRUE(eventually([&] {
    return contents(b, on_b) == std::vector<std::string>{"after it", "held back"};
  })) << json(contents(b, on_b)).dump();
  EXPECT_TRUE(eventually([&] { return column(b, "SELECT count(*) FROM sync_set_aside").at(0) == "0"; }));
}

// Three devices in a ring, each pulling both others every second, while each opens 100
// conversations and writes 1,000 messages into them as fast as it is answered: every conversation
// and every message reaches every device, and no feed is ever held (the figures go to standard
// output).
TEST_F(MeshSync, ThreeDevicesWritingWhileTheyPullEachOtherEndWithEveryRowOnEveryDevice) {
  start(3);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(pair_by_code(*net, node(i), i, node((i + 1) % 3)).value("ok", false), true) << i;
  constexpr int conversations = 100;
  constexpr int kPerConversation = 10;
  const auto prefix = [](int origin) { return "ring n" + std::to_string(origin) + " "; };
  std::atomic<int> failed_writes{0};
  const auto began = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i)
      writers.emplace_back([&, i] {
        for (int k = 0; k < conversations; ++k) {
          const std::string title = prefix(i) + "c" + std::to_string(k);
          const int64_t conv =
              call_json(node(i), "POST", "/api/conversations", json{{"title", title}}.dump()).value("id", int64_t{0});
          if (conv < 1) {
            ++failed_writes;
            continue;
          }
          for (int m = 0; m < kPerConversation; ++m) {
            const json body{{"role", "user"}, {"content", title + " m" + std::to_string(m)}};
            auto sent = call(node(i), "POST", "/api/conversations/" + std::to_string(conv) + "/messages", body.dump());
            if (!sent || sent->status != 200) ++failed_writes;
          }
        }
      });
    for (std::thread& t : writers) t.join();
  }
  ASSERT_EQ(failed_writes.load(), 0);
  const auto written = std::chrono::steady_clock::now();
  const int messages = conversations * kPerConversation;
  const auto count = [&](int at, const std::string& sql_tail, int origin) {
    return std::stoi(column(node(at), sql_tail + " LIKE '" + prefix(origin) + "%'").at(0));
  };
  // [device][origin] -> (conversations, messages) held there.
  const auto held = [&] {
    std::vector<std::vector<std::pair<int, int>>> out(3, std::vector<std::pair<int, int>>(3));
    for (int at = 0; at < 3; ++at)
      for (int origin = 0; origin < 3; ++origin)
        out[at][origin] = {count(at, "SELECT count(*) FROM conversations WHERE title", origin),
                           count(at, "SELECT count(*) FROM messages WHERE content", origin)};
    return out;
  };
  const auto all_here = [&](const std::vector<std::vector<std::pair<int, int>>>& h) {
    for (const auto& row : h)
      for (const auto& [c, m] : row)
        if (c != conversations || m != messages) return false;
    return true;
  };
  std::vector<std::vector<std::pair<int, int>>> last;
  const bool converged = wait_until([&] { return all_here(last = held()); }, 60s);
  std::string figures;
  for (int at = 0; at < 3; ++at)
    for (int origin = 0; origin < 3; ++origin)
      figures += "node " + std::to_string(at) + " holds of node " + std::to_string(origin) + "'s " +
                 std::to_string(conversations) + " conversations " + std::to_string(last[at][origin].first) +
                 " and of its " + std::to_string(messages) + " messages " + std::to_string(last[at][origin].second) +
                 "\n";
  for (int i = 0; i < 3; ++i)
    figures += "node " + std::to_string(i) + " journalled " +
               std::to_string(count(i, "SELECT count(*) FROM sync_log WHERE table_name = 'conversations' AND "
                                       "json_extract(data, '$.title')", i)) +
               " of its conversations and " +
               std::to_string(count(i, "SELECT count(*) FROM sync_log WHERE table_name = 'messages' AND "
                                       "json_extract(data, '$.content')", i)) +
               " of its messages\n";
  const auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::cout << "[ring] writes took " << seconds(written - began) << " s; every row on every device "
            << (converged ? "after " + std::to_string(seconds(std::chrono::steady_clock::now() - written)) + " s more"
                          : std::string("never"))
            << "\n" << figures;
  EXPECT_TRUE(converged) << figures;
  // No feed was held at a change that did not apply, nor any change set aside.
  for (int i = 0; i < 3; ++i) {
    const std::string out = node(i).process->output();
    // The warning lines themselves say which change held the feed and why.
    std::string held_lines;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
      end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string_view line(out.data() + at, end - at);
      if (line.find("did not apply") != line.npos || line.find("does not apply") != line.npos)
        held_lines += std::string(line) + "\n";
    }
    EXPECT_EQ(count_of(out, "did not apply"), 0u) << "node " << i << "\n" << held_lines;
    EXPECT_EQ(count_of(out, "does not apply"), 0u) << "node " << i << "\n" << held_lines;
  }
}

TEST_F(MeshSync, AThirdNodeGetsAConversationRelayedThroughTheMiddleWithItsOrigin) {
  start(3);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  MeshNode& c = node(2);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  ASSERT_EQ(pair_by_code(*net, b, 1, c).value("ok", false), true);
  const int64_t conv =
      call_json(a, "POST", "/api/conversations", R"({"title":"Relayed"})").value("id", int64_t{0});
  ASSERT_GT(conv, 0);
  ASSERT_TRUE(call(a, "POST", "/api/conversations/" + std::to_string(conv) + "/messages",
                   R"({"role":"user","content":"hello through the middle"})"));
  // C never talked to A: the conversation is mapped under A's device and A's id all the same.
  const std::string map_key = "sync_conv_map_" + a.id + "_" + std::to_string(conv);
  ASSERT_TRUE(eventually([&] {
    const auto mapped = column(c, "SELECT value FROM settings WHERE key = '" + map_key + "'");
    return !mapped.empty() &&
           column(c, "SELECT content FROM messages WHERE conversation_id = " + mapped.at(0)) ==
               std::vector<std::string>{"hello through the middle"};
  }));
  EXPECT_EQ(column(c, "SELECT count(*) FROM settings WHERE key LIKE 'sync_conv_map_" + b.id + "%'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(column(c, "SELECT count(*) FROM conversations"), std::vector<std::string>{"1"});
  // B's copy of the change names A, and keeps A's id in its data.
  EXPECT_EQ(column(b,
                   "SELECT device_id || ' ' || json_extract(data, '$.id') FROM sync_log WHERE table_name = "
                   "'conversations'"),
            std::vector<std::string>{a.id + " " + std::to_string(conv)});
}

// A rename is a change like any other: made where the conversation began, on a device that holds
// a copy of it, or on one that holds it only through a middle device, it reaches every device of
// the account, and nothing of it goes round.
TEST_F(MeshSync, ARenameOnAnyDeviceReachesEveryOtherThroughTheMiddle) {
  start(3);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  MeshNode& c = node(2);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  ASSERT_EQ(pair_by_code(*net, b, 1, c).value("ok", false), true);
  const int64_t conv =
      call_json(a, "POST", "/api/conversations", R"({"title":"First name"})").value("id", int64_t{0});
  ASSERT_GT(conv, 0);
  ASSERT_TRUE(call(a, "POST", "/api/conversations/" + std::to_string(conv) + "/messages",
                   R"({"role":"user","content":"what shall we call this"})"));
  std::string on_b, on_c;
  ASSERT_TRUE(eventually([&] {
    on_b = copy_of(b, a, conv);
    on_c = copy_of(c, a, conv);
    return !on_b.empty() && !on_c.empty();
  }));
  struct Rename {
    MeshNode* by;
    std::string id;  // the conversation as the renaming device holds it
    std::string title;
  };
  const Rename renames[] = {{&a, std::to_string(conv), "Named where it began"},
                            {&b, on_b, "Named on the middle copy"},
                            {&c, on_c, "Named on the far copy"}};
  for (const Rename& r : renames) {
    SCOPED_TRACE(r.title);
    const json renamed =
        call_json(*r.by, "PATCH", "/api/conversations/" + r.id, json{{"title", r.title}}.dump());
    ASSERT_EQ(renamed.value("ok", false), true) << renamed.dump();
    EXPECT_TRUE(eventually([&] {
      return title_of(a, std::to_string(conv)) == r.title && title_of(b, on_b) == r.title &&
             title_of(c, on_c) == r.title;
    })) << "A: "
        << title_of(a, std::to_string(conv)) << "; B: " << title_of(b, on_b) << "; C: " << title_of(c, on_c);
  }
  // Still one conversation on each device: a rename never opens another.
  for (MeshNode* n : {&a, &b, &c})
    EXPECT_EQ(column(*n, "SELECT count(*) FROM conversations"), std::vector<std::string>{"1"});
  // Nothing goes round: after a few more pulls each log holds what it held.
  std::vector<std::vector<std::string>> rows;
  for (MeshNode* n : {&a, &b, &c}) rows.push_back(column(*n, "SELECT count(*) FROM sync_log"));
  std::this_thread::sleep_for(3s);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(column(node(static_cast<int>(i)), "SELECT count(*) FROM sync_log"), rows[i]) << i;
}

// Two devices cut off from each other both rename one conversation; once they meet again, both
// keep the later rename (by the clock value each rename carries, the larger device id on a tie).
TEST_F(MeshSync, TwoRenamesMadeApartEndWithTheLaterTitleOnBothDevices) {
  const auto [conv, on_b] = two_nodes_sharing("Before");
  ASSERT_FALSE(on_b.empty());
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_TRUE(net->set_connected(1, false)) << net->failure();
  // A renames first, B after it (B the copy, A where it began), each on its own side of the cut.
  ASSERT_EQ(call_json(a, "PATCH", "/api/conversations/" + std::to_string(conv), R"({"title":"Named on A"})")
                .value("ok", false),
            true);
  ASSERT_EQ(call_json(b, "PATCH", "/api/conversations/" + on_b, R"({"title":"Named on B"})").value("ok", false),
            true);
  // Which of the two orders later, by what each journalled.
  const auto stamp_of = [](const MeshNode& n) {
    return std::stoll(column(n,
                             "SELECT COALESCE(json_extract(data, '$.renamed_hlc'), hlc) FROM sync_log WHERE table_name = "
                             "'conversations' AND operation = 'UPDATE' ORDER BY seq DESC LIMIT 1")
                          .at(0));
  };
  const int64_t stamp_a = stamp_of(a), stamp_b = stamp_of(b);
  const bool b_later = stamp_b > stamp_a || (stamp_b == stamp_a && b.id > a.id);
  const std::string later = b_later ? "Named on B" : "Named on A";
  ASSERT_TRUE(net->set_connected(1, true)) << net->failure();
  // A pull under way when the cable went has its own limit to reach first.
  EXPECT_TRUE(wait_until([&] { return title_of(a, std::to_string(conv)) == later && title_of(b, on_b) == later; },
                         30s))
      << "later: " << later << "; A shows " << title_of(a, std::to_string(conv)) << ", B shows "
      << title_of(b, on_b);
  // And it stays so: each side has taken in the other's rename by now.
  ASSERT_TRUE(wait_until(
      [&] {
        return !column(b, "SELECT 1 FROM sync_log WHERE device_id = '" + a.id + "' AND operation = 'UPDATE'").empty() &&
               !column(a, "SELECT 1 FROM sync_log WHERE device_id = '" + b.id + "' AND operation = 'UPDATE'").empty();
      },
      30s));
  EXPECT_EQ(title_of(a, std::to_string(conv)), later);
  EXPECT_EQ(title_of(b, on_b), later);
}

TEST_F(MeshSync, AnotherAccountsRowsAndSecretSettingsNeverLeaveTheDevice) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  TwoAccountTokens tokens;
  {
    InNamespace inside(a.ns);
    tokens = sign_in_owner_and_guest(kPort, a.process->output());
  }
  ASSERT_FALSE(tokens.guest.empty());
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const int64_t guests =
      call_json(a, "POST", "/api/conversations", R"({"title":"Guest secrets"})", tokens.guest)
          .value("id", int64_t{0});
  ASSERT_GT(guests, 0);
  const int64_t owners =
      call_json(a, "POST", "/api/conversations", R"({"title":"Owner chat"})").value("id", int64_t{0});
  ASSERT_GT(owners, 0);
  ASSERT_TRUE(eventually([&] {
    return column(b, "SELECT title FROM conversations") == std::vector<std::string>{"Owner chat"};
  }));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(column(b, "SELECT title FROM conversations"), std::vector<std::string>{"Owner chat"});

  // The token A gave B works on the sync routes and nowhere else.
  const auto token = column(b, "SELECT value FROM settings WHERE key = 'peer_token_" + a.id + "'");
  ASSERT_EQ(token.size(), 1u);
  const std::string peer_token = token.at(0);
  auto app_route = call(a, "GET", "/api/conversations", "", peer_token);
  ASSERT_TRUE(app_route);
  EXPECT_EQ(app_route->status, 401);
  const json feed = call_json(a, "GET", "/api/sync/pull?since=0", "", peer_token);
  ASSERT_EQ(feed.value("ok", false), true) << feed.dump();
  EXPECT_EQ(feed.dump().find("Guest secrets"), std::string::npos);

  // A peer's push may set the account's preferences and nothing else.
  const json pushed =
      call_json(a, "POST", "/api/sync/push",
                json{{"source_device", b.id},
                     {"changes",
                      {{{"table", "settings"}, {"data", {{"key", "jwt_secret"}, {"value", "x"}}}},
                       {{"table", "settings"}, {"data", {{"key", "discovery_token"}, {"value", "x"}}}},
                       {{"table", "settings"}, {"data", {{"key", "chat_context_mode"}, {"value", "fast"}}}}}}}
                    .dump(),
                peer_token);
  EXPECT_EQ(pushed.value("applied", 0), 1) << pushed.dump();
  EXPECT_EQ(pushed["errors"].size(), 2u) << pushed.dump();
  EXPECT_NE(column(a, "SELECT value FROM settings WHERE key = 'jwt_secret'"), std::vector<std::string>{"x"});
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'chat_context_mode'"),
            std::vector<std::string>{"fast"});
  // The feed carries no secret: no token, no signing secret, no endpoint, whatever was written.
  const std::string after = call_json(a, "GET", "/api/sync/pull?since=0", "", peer_token).dump();
  for (const std::string secret : {"jwt_secret", "peer_token", "discovery_token", "peer_endpoint",
                                   "token_version", "security_events", "pair_code"})
    EXPECT_EQ(after.find(secret), std::string::npos) << secret;
  EXPECT_NE(after.find("chat_context_mode"), std::string::npos);
}

TEST_F(MeshSync, APushIsBoundedAndWritesOnlyItsOwnAccountsRows) {
  start(1);
  MeshNode& a = node(0);
  TwoAccountTokens tokens;
  {
    InNamespace inside(a.ns);
    tokens = sign_in_owner_and_guest(kPort, a.process->output());
  }
  ASSERT_FALSE(tokens.guest.empty());
  // The guest's snapshot names the guest, never the device's owner.
  const json full = call_json(a, "GET", "/api/sync/full", "", tokens.guest);
  ASSERT_EQ(full.value("ok", false), true) << full.dump();
  EXPECT_EQ(full["snapshot"]["settings"].value("username", "?"), "sam");
  EXPECT_EQ(full.dump().find("robin"), std::string::npos);
  EXPECT_EQ(
      call_json(a, "GET", "/api/sync/full", "", tokens.owner)["snapshot"]["settings"].value("username", ""),
      "robin");

  // The owner's operator run, whose id the guest knows.
  const int64_t owners =
      call_json(a, "POST", "/api/conversations", R"({"title":"Owner chat"})").value("id", int64_t{0});
  ASSERT_GT(owners, 0);
  ASSERT_TRUE(write_node_rows(a,
                              "INSERT INTO operator_sessions (id, conversation_id, title, status) VALUES "
                              "('owner-run', " +
                                  std::to_string(owners) + ", 'the owner''s run', 'done')"));
  const json hijack{
      {"source_device", "dev-guest"},
      {"changes",
       {{{"table", "conversations"}, {"row_id", 5}, {"data", {{"id", 5}, {"title", "guest's"}}}},
        {{"table", "operator_sessions"},
         {"data",
          {{"id", "owner-run"}, {"conversation_id", 5}, {"title", "taken"}, {"status", "running"}}}}}}};
  const json answer = call_json(a, "POST", "/api/sync/push", hijack.dump(), tokens.guest);
  EXPECT_EQ(answer["refused"].size(), 1u) << answer.dump();
  EXPECT_EQ(
      column(a,
             "SELECT conversation_id || ' ' || title || ' ' || status FROM operator_sessions WHERE id = "
             "'owner-run'"),
      std::vector<std::string>{std::to_string(owners) + " the owner's run done"});

  // A push of more changes than a push may hold is refused whole, on the route and on the socket.
  json many = json::array();
  for (int i = 0; i < 501; ++i)
    many.push_back({{"table", "memory"},
                    {"data", {{"key", "k" + std::to_string(i)}, {"value", "pushed " + std::to_string(i)}}}});
  auto over = call(a, "POST", "/api/sync/push",
                   json{{"source_device", "dev-guest"}, {"changes", many}}.dump(), tokens.guest);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413) << over->body;
  auto huge =
      call(a, "POST", "/api/sync/push",
           json{{"source_device", "dev-guest"},
                {"changes", {{{"table", "memory"}, {"data", {{"value", std::string(1100 * 1024, 'x')}}}}}}}
               .dump(),
           tokens.guest);
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  InNamespace inside(a.ns);
  auto opened = http::testing::connect_websocket(kPort, "/ws/sync?token=" + tokens.guest);
  ASSERT_TRUE(opened.client) << opened.status << " " << opened.body << " " << opened.error;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.send_json({{"type", "sync_push"}, {"device_id", "dev-guest"}, {"changes", many}}));
  const auto refused = socket.read_until_type("error", 20s);
  ASSERT_TRUE(refused.found);
  EXPECT_NE(refused.events.back().value("error", "").find("at most 500 changes"), std::string::npos);
  ASSERT_TRUE(socket.send_json(
      {{"type", "sync_push"},
       {"device_id", "dev-guest"},
       {"changes", {{{"table", "memory"}, {"data", {{"value", std::string(1100 * 1024, 'y')}}}}}}}));
  const auto too_big = socket.read_until_type("error", 20s);
  ASSERT_TRUE(too_big.found);
  EXPECT_NE(too_big.events.back().value("error", "").find("bytes"), std::string::npos);
  // Within the limits a push applies, for the guest alone.
  many.erase(many.begin() + 3, many.end());
  ASSERT_TRUE(socket.send_json({{"type", "sync_push"}, {"device_id", "dev-guest"}, {"changes", many}}));
  const auto ack = socket.read_until_type("sync_ack", 20s);
  ASSERT_TRUE(ack.found);
  EXPECT_EQ(ack.events.back().value("applied", -1), 3);
  const std::string guest_id = column(a, "SELECT id FROM users WHERE username = 'sam'").at(0);
  EXPECT_EQ(column(a, "SELECT count(*) FROM memory WHERE value LIKE 'pushed %' AND user_id = " + guest_id),
            std::vector<std::string>{"3"});
  EXPECT_EQ(column(a, "SELECT count(*) FROM memory WHERE value LIKE 'pushed %' AND user_id <> " + guest_id),
            std::vector<std::string>{"0"});
}

TEST_F(MeshSync, TheSyncSocketStreamsNewRowsAndAnswersAnOversizedFrameWithoutClosing) {
  start(1);
  MeshNode& a = node(0);
  InNamespace inside(a.ns);
  auto opened = http::testing::connect_websocket(kPort, "/ws/sync", local_key_headers(a));
  ASSERT_TRUE(opened.client) << opened.status << " " << opened.body << " " << opened.error;
  auto& socket = *opened.client;
  ASSERT_TRUE(socket.read_until_type("device_list", 10s).found);
  ASSERT_TRUE(http_send(kPort, "POST", "/api/conversations",
                        {{"Content-Type", "application/json"}, {"x-sivo-local-key", a.key}},
                        R"({"title":"Live"})"));
  const auto changes = socket.read_until_type("sync_changes", 10s);
  ASSERT_TRUE(changes.found);
  EXPECT_NE(changes.events.back().dump().find("Live"), std::string::npos);

  // A pushed message lands in a conversation of the socket's account; one naming a conversation
  // this account does not hold is refused.
  const int64_t live = changes.events.back()["changes"][0].value("row_id", int64_t{0});
  ASSERT_GT(live, 0);
  ASSERT_TRUE(socket.send_json(
      {{"type", "sync_push"},
       {"device_id", "dev-phone"},
       {"changes",
        {{{"table", "messages"},
          {"data", {{"conversation_id", live}, {"role", "user"}, {"content", "from the phone"}}}},
         {{"table", "messages"}, {"data", {{"conversation_id", 9999}, {"content", "nowhere"}}}}}}}));
  const auto ack = socket.read_until_type("sync_ack", 10s);
  ASSERT_TRUE(ack.found);
  EXPECT_EQ(ack.events.back().value("applied", -1), 1);
  EXPECT_EQ(ack.events.back().value("refused", -1), 1);
  EXPECT_EQ(column(a, "SELECT content FROM messages WHERE conversation_id = " + std::to_string(live)),
            std::vector<std::string>{"from the phone"});

  ASSERT_TRUE(socket.send_text(std::string(10 * 1024 * 1024 + 1, 'x')));
  const auto refused = socket.read_until_type("error", 20s);
  ASSERT_TRUE(refused.found);
  EXPECT_EQ(refused.events.back().value("error", ""), "WebSocket message too large");
  // Still open: a refresh is answered.
  ASSERT_TRUE(socket.send_json({{"type", "refresh"}}));
  EXPECT_TRUE(socket.read_until_type("device_list", 10s).found);
  ASSERT_TRUE(socket.send_json({{"type", "status"}}));
  const auto unsupported = socket.read_until_type("unsupported", 10s);
  ASSERT_TRUE(unsupported.found);
  EXPECT_EQ(unsupported.events.back().value("use", ""), "/api/mesh/command");
  // The route it points to takes commands: with no window of the owner open, none applies here.
  const auto pointed = http_send(kPort, "POST", unsupported.events.back().value("use", ""),
                                 {{"Content-Type", "application/json"}, {"x-sivo-local-key", a.key}},
                                 R"({"action":"app_set_theme","params":{"theme":"dark"}})");
  ASSERT_TRUE(pointed);
  EXPECT_EQ(pointed->status, 409) << pointed->body;
  EXPECT_EQ(json::parse(pointed->body, nullptr, false).value("reason", ""), "no_window") << pointed->body;
}

// The sync socket's device list is the mesh status: at first the paired device is listed while it
// is being asked, and the socket alone has it asked (nobody calls the status route).
TEST_F(MeshSync, TheSyncSocketsDeviceListShowsThePairedDeviceOnceItHasBeenAsked) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  InNamespace inside(b.ns);
  auto opened = http::testing::connect_websocket(kPort, "/ws/sync", local_key_headers(b));
  ASSERT_TRUE(opened.client) << opened.status << " " << opened.body << " " << opened.error;
  auto& socket = *opened.client;
  const auto status_of_a = [&](const json& frame) {
    for (const json& device : frame.value("devices", json::array()))
      if (device.value("device_id", "") == a.id) return device.value("status", "");
    return std::string("(not listed)");
  };
  const auto first = socket.read_until_type("device_list", 10s);
  ASSERT_TRUE(first.found);
  EXPECT_EQ(status_of_a(first.events.back()), "checking") << first.events.back().dump();
  EXPECT_EQ(first.events.back().value("connected", false), true);
  std::string seen;
  for (int tick = 0; tick < 10 && seen != "online"; ++tick) {
    const auto next = socket.read_until_type("device_list", 10s);
    ASSERT_TRUE(next.found);
    seen = status_of_a(next.events.back());
  }
  EXPECT_EQ(seen, "online");
}

TEST_F(MeshSync, AConversationOnAIsMirroredOnTheChatSocketOfB) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const int64_t conv =
      call_json(a, "POST", "/api/conversations", R"({"title":"Shared view"})").value("id", int64_t{0});
  ASSERT_GT(conv, 0);
  const std::string map_key = "sync_conv_map_" + a.id + "_" + std::to_string(conv);
  ASSERT_TRUE(eventually(
      [&] { return !column(b, "SELECT value FROM settings WHERE key = '" + map_key + "'").empty(); }));
  const std::string on_b = column(b, "SELECT value FROM settings WHERE key = '" + map_key + "'").at(0);

  std::unique_ptr<http::testing::WebSocketTestClient> viewer;
  {
    InNamespace inside(b.ns);
    auto opened = http::testing::connect_websocket(kPort, "/api/chat/ws?cid=" + on_b, local_key_headers(b));
    ASSERT_TRUE(opened.client) << opened.status << " " << opened.body;
    viewer = std::move(opened.client);
  }
  // The session answers frames only once it follows the node's events: a frame it answers shows
  // the viewer is listening before anything is mirrored.
  ASSERT_TRUE(viewer->send_json({{"type", "voice_end"}}));
  ASSERT_TRUE(viewer->read_until_type("voice_ended", 30s).found);
  std::unique_ptr<http::testing::WebSocketTestClient> talker;
  {
    InNamespace inside(a.ns);
    auto opened = http::testing::connect_websocket(kPort, "/api/chat/ws?cid=" + std::to_string(conv),
                                                   local_key_headers(a));
    ASSERT_TRUE(opened.client) << opened.status << " " << opened.body;
    talker = std::move(opened.client);
  }
  ASSERT_TRUE(talker->send_json(
      {{"text", "what is on the list today"}, {"cid", conv}, {"client_message_id", "m-1"}}));
  const auto mirrored = viewer->read_until_type("user_message_mirror", 15s);
  ASSERT_TRUE(mirrored.found) << (mirrored.events.empty() ? "nothing" : mirrored.events.back().dump());
  EXPECT_EQ(mirrored.events.back().value("content", ""), "what is on the list today");
  EXPECT_EQ(mirrored.events.back().value("_mirror", false), true);

  // A finished turn: B pulls A's log first, so the reply is stored on B when its view hears of it.
  ASSERT_TRUE(call(a, "POST", "/api/conversations/" + std::to_string(conv) + "/messages",
                   R"({"role":"assistant","content":"Milk and bread."})"));
  const std::string token_for_b =
      column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'").at(0);
  const std::string done = post_from(
      a.ns, tls_url(*net, 1, "/api/sync/mirror"),
      {{"origin_device", a.id}, {"cid", conv}, {"event", {{"type", "done"}, {"content", "Milk and bread."}}}},
      token_for_b);
  EXPECT_EQ(json::parse(done, nullptr, false).value("cid", json()).dump(), on_b) << done;
  const auto finished = viewer->read_until_type("done", 15s);
  ASSERT_TRUE(finished.found);
  EXPECT_EQ(
      column(b, "SELECT content FROM messages WHERE conversation_id = " + on_b + " AND role = 'assistant'"),
      std::vector<std::string>{"Milk and bread."});
}

TEST_F(MeshSync, WrongCodesAreCountedAndAStrangersCodeIsNeverSentOn) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const json code = call_json(a, "POST", "/api/mesh/pair/generate", "{}");
  ASSERT_TRUE(code["code"].is_string());
  // Six secret digits and four that name A's key.
  ASSERT_EQ(code["code"].get<std::string>().size(), 11u);
  const std::string wrong = code["code"].get<std::string>().starts_with("000000") ? "111111" : "000000";
  const std::string connect = net->base_url(0, kPort) + "/api/mesh/pair/connect";
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(json::parse(post_from(b.ns, connect, {{"code", wrong}, {"forwarded", true}}), nullptr, false)
                  .value("error", ""),
              "Invalid or expired pairing code");
  EXPECT_EQ(json::parse(post_from(b.ns, connect, {{"code", wrong}}), nullptr, false).value("error", ""),
            "Too many attempts — pairing code invalidated. Generate a new code.");
  // The code is gone: the right one pairs with nobody now, and the try was recorded.
  EXPECT_EQ(
      json::parse(post_from(b.ns, connect, {{"code", code["code"]}, {"forwarded", true}}), nullptr, false)
          .value("ok", true),
      false);
  const auto events = column(a, "SELECT value FROM settings WHERE key = 'security_events'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("pair_code_bruteforce"), std::string::npos);

  // B holds no code: a code from someone on the network is not sent on to B's peers.
  const auto stranger =
      command_output("ip netns exec " + shell_quoted(a.ns) +
                     " curl -s -o /dev/null -w '%{http_code}' -m 15 -X POST -H 'Content-Type: "
                     "application/json' --data-binary '{\"code\":\"123456\",\"endpoint\":\"" +
                     net->base_url(0, kPort) + "\"}' " + net->base_url(1, kPort) + "/api/mesh/pair/connect");
  EXPECT_EQ(stranger, "401");
  // Only a device we paired with may hand over a token, on a call made with the token we gave it.
  auto handed = call(a, "POST", "/api/mesh/pair/token", R"({"peer_token":"x"})");
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->status, 401);
  EXPECT_TRUE(column(a, "SELECT value FROM settings WHERE key LIKE 'peer_token_%' AND value <> ''").empty());
}

// A device that names a loopback address for itself, in any spelling, is recorded where its
// connection came from: the sync never calls the holder's own machine.
TEST_F(MeshSync, APairingRecordsTheSendersRealAddressWhenItNamesLoopback) {
  start(1);
  MeshNode& a = node(0);
  const std::string connect = net->base_url(0, kPort) + "/api/mesh/pair/connect";
  const std::string peer_ns = net->hub();  // the sender: the bridge's own address
  int senders = 0;
  for (const char* spelling :
       {"http://127.1:18000", "http://0x7f000001:18000", "http://[::ffff:127.0.0.1]:18000"}) {
    const json code = call_json(a, "POST", "/api/mesh/pair/generate", "{}");
    ASSERT_TRUE(code["code"].is_string());
    const std::string id = "sender-" + std::to_string(++senders);
    const json answer = json::parse(post_from(peer_ns, connect,
                                              {{"code", code["code"]},
                                               {"forwarded", true},
                                               {"device_id", id},
                                               {"endpoint", spelling},
                                               {"port", 18000}}),
                                    nullptr, false);
    ASSERT_EQ(answer.value("ok", false), true) << spelling << ": " << answer.dump();
    EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_endpoint_" + id + "'"),
              std::vector<std::string>{"http://" + MeshNetwork::hub_address() + ":18000"})
        << spelling;
  }
}

TEST_F(MeshSync, TakingAPairingBackNeedsThePasswordAndEndsThePeersAccess) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const json registered =
      call_json(a, "POST", "/auth/register", R"({"username":"sam","password":"a long pass phrase"})");
  ASSERT_TRUE(registered.contains("token")) << registered.dump();
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const std::string peer_token =
      column(b, "SELECT value FROM settings WHERE key = 'peer_token_" + a.id + "'").at(0);
  ASSERT_EQ(call(a, "GET", "/api/sync/pull?since=0", "", peer_token)->status, 200);

  // B follows A's log over the sync socket with the token A gave it.
  std::unique_ptr<http::testing::WebSocketTestClient> follower;
  {
    InNamespace inside(a.ns);
    auto opened = http::testing::connect_websocket(kPort, "/ws/sync?token=" + peer_token);
    ASSERT_TRUE(opened.client) << opened.status << " " << opened.body;
    follower = std::move(opened.client);
  }
  ASSERT_TRUE(follower->read_until_type("device_list", 10s).found);

  auto refused = call(a, "DELETE", "/api/mesh/peers/" + b.id, R"({"password":"not it"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(call(a, "GET", "/api/sync/pull?since=0", "", peer_token)->status, 200);
  auto removed = call(a, "DELETE", "/api/mesh/peers/" + b.id, R"({"password":"a long pass phrase"})");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(call(a, "GET", "/api/sync/pull?since=0", "", peer_token)->status, 401);
  // The socket opened with the token is told once and closed.
  const auto revoked = follower->read_until_type("error", 15s);
  ASSERT_TRUE(revoked.found);
  EXPECT_EQ(revoked.events.back().value("code", ""), "grant_revoked");
  EXPECT_TRUE(follower->wait_closed(5s));
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'"),
            std::vector<std::string>{""});
}

TEST_F(MeshSync, ThePowerReportIsForTheAccountsDevicesAndTheMeshStatusAsksEachPeer) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const std::string peer_token =
      column(b, "SELECT value FROM settings WHERE key = 'peer_token_" + a.id + "'").at(0);
  // Not even this machine's own user without a token.
  EXPECT_EQ(call(a, "GET", "/api/mesh/power")->status, 401);
  const json power = call_json(a, "GET", "/api/mesh/power", "", peer_token);
  ASSERT_TRUE(power.contains("power")) << power.dump();
  EXPECT_EQ(power.value("device_id", ""), a.id);
  EXPECT_EQ(power["power"].value("plugged", false), true);
  EXPECT_EQ(power["power"].value("has_battery", true), false);
  // The node's only interface is a veth: no hardware wakes through it.
  EXPECT_TRUE(power["power"]["wake_mac"].is_null());

  // A as one of the account's devices on B, with what it reported of itself.
  ASSERT_EQ(
      call_json(
          b, "POST", "/api/devices/register",
          json{{"device_id", a.id}, {"name", "Registered name"}, {"capabilities", {{"cpu_cores", 8}}}}.dump())
          .value("ok", false),
      true);

  // B's first look answers at once: A is listed, not asked yet.
  const json first = call_json(b, "GET", "/api/mesh/status");
  EXPECT_EQ(first.value("probed", true), false) << first.dump();
  EXPECT_EQ(first.value("snapshot_age_ms", -1), 0);
  EXPECT_EQ(first.value("refreshing", false), true);
  ASSERT_EQ(first["peers"].size(), 1u) << first.dump();
  EXPECT_EQ(first["peers"][0].value("status", ""), "checking");
  // B's mesh status asked A over the network: online, with A's own report.
  const json status = probed_status(b);
  ASSERT_TRUE(status["peers"].is_array()) << status.dump();
  ASSERT_EQ(status["peers"].size(), 1u) << status.dump();
  EXPECT_EQ(status["peers"][0].value("device_id", ""), a.id);
  EXPECT_EQ(status["peers"][0].value("status", ""), "online");
  EXPECT_EQ(status["peers"][0]["power"].value("plugged", false), true);
  EXPECT_EQ(status.value("mesh_connected", false), true);
  EXPECT_EQ(status["this_device"].value("device_id", ""), b.id);
  // The probe saw A at its pairing address: its row takes the name A answered with and keeps the
  // capabilities A reported.
  const std::string row = "FROM devices WHERE device_id = '" + a.id + "'";
  EXPECT_EQ(column(b, "SELECT name " + row), std::vector<std::string>{status["peers"][0].value("name", "")});
  EXPECT_EQ(column(b, "SELECT capabilities " + row), std::vector<std::string>{R"({"cpu_cores":8})"});
  // A later look within 20 s is the kept document, and starts no refresh once the first has ended.
  json again;
  ASSERT_TRUE(wait_until(
      [&] {
        again = call_json(b, "GET", "/api/mesh/devices");
        return again.value("refreshing", true) == false;
      },
      10s))
      << again.dump();
  EXPECT_EQ(again.value("checked_at", ""), status.value("checked_at", "x"));
}

// A paired device hands work over the network with the token it holds for this one: admitted once,
// queued here naming the device it came from; without a token nothing is taken.
TEST_F(MeshSync, APairedDeviceHandsWorkOverTheNetworkOnceWithItsPeerToken) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const std::string peer_token =
      column(b, "SELECT value FROM settings WHERE key = 'peer_token_" + a.id + "'").at(0);
  const std::string url = tls_url(*net, 0, "/api/mesh/handoff/run");
  const json work{{"task", "summarise the notes folder"}, {"weight", "agentic"}, {"origin_device_id", b.id},
                  {"origin_device_name", "node1"},        {"origin_job_id", 4},  {"request_id", "req-net-1"}};

  const json first = json::parse(post_from(b.ns, url, work, peer_token), nullptr, false);
  ASSERT_GT(first.value("job_id", int64_t{0}), 0) << first.dump();
  EXPECT_EQ(first.value("device_id", ""), a.id);
  EXPECT_EQ(first.value("already_admitted", true), false);
  const json again = json::parse(post_from(b.ns, url, work, peer_token), nullptr, false);
  EXPECT_EQ(again.value("already_admitted", false), true);
  EXPECT_EQ(again["job_id"], first["job_id"]);
  const json stranger = json::parse(post_from(b.ns, url, work), nullptr, false);
  EXPECT_FALSE(stranger.contains("job_id")) << stranger.dump();

  const json job = call_json(a, "GET", "/api/swarm/jobs/" + std::to_string(first.value("job_id", 0)));
  EXPECT_EQ(job.value("prompt", ""), "summarise the notes folder") << job.dump();
  EXPECT_NE(job["events"].dump().find(b.id), std::string::npos) << "the job names the device it came from";
  // The node writes its log line before it answers; the harness reads it off the pipe a moment later.
  const std::string queued = "queued as job " + std::to_string(first.value("job_id", 0));
  EXPECT_TRUE(a.process->wait_for_line(queued, 10s)) << a.process->output();
  EXPECT_EQ(count_of(a.process->output(), queued), 1u);
}

// A chat lane that reads every message as asking the device "node1" to open Music, and answers
// the turn with a short sentence.
testing::StubHttpServer::Handler device_asking_lane() {
  return [](const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    const bool quick_read =
        body.contains("response_format") &&
        body["response_format"].value("json_schema", json::object()).value("name", "") == "phone_read";
    if (quick_read) {
      const json reading = {{"makes_media", "none"},       {"asks_about_this_machine", false},
                            {"work_kind", "conversation"}, {"device_action", "open_app"},
                            {"device_target", "node1"},    {"device_argument", "Music"}};
      c.send_response(
          200, "application/json",
          json{{"choices", {{{"message", {{"role", "assistant"}, {"content", reading.dump()}}}}}}}.dump());
      return;
    }
    if (body.value("stream", false)) {
      c.send_head(200, "text/event-stream");
      c.send("data: " + json{{"choices", {{{"delta", {{"content", "Asked node1."}}}}}}}.dump() + "\n\n");
      c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
             "\n\n");
      c.send("data: [DONE]\n\n");
      return;
    }
    c.send_response(200, "application/json",
                    json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}.dump());
  };
}

// That lane on the loopback of the namespace `ns`; nothing when the namespace could not be entered.
std::unique_ptr<testing::StubHttpServer> device_asking_lane_in(const std::string& ns) {
  InNamespace inside(ns);
  if (!inside.ok()) return nullptr;
  return std::make_unique<testing::StubHttpServer>(device_asking_lane());
}

// A chat turn that asks for another device's ability hands the message to that paired device over
// the network, with the token this device holds for it: the peer admits it once as a job naming
// where it came from, and the window is told the call went there and which job it became.
TEST_F(MeshSync, AChatAskingForAPairedDevicesAbilityHandsTheMessageToThatDevice) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  const auto lane = device_asking_lane_in(net->ns(0));
  ASSERT_NE(lane, nullptr);
  nodes.push_back(start_mesh_node(*net, 0, {}, lane->port()));
  nodes.push_back(start_mesh_node(*net, 1));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  // A joins B, so A holds a token of B's.
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);

  const json created = call_json(a, "POST", "/api/conversations", json{{"title", "t"}}.dump());
  ASSERT_TRUE(created.contains("id")) << created.dump();
  const std::string message = "open Music on node1";
  const auto streamed =
      call(a, "POST", "/api/chat/stream",
           json{{"conversation_id", created["id"]},
                {"model", "standin.gguf"},
                {"messages", {{{"role", "user"}, {"content", message}}}},
                {"abilities", {{{"name", "open_app"}, {"needs", {"app"}}}}},
                {"devices", {{{"name", "node0"}, {"self", true}}, "node1"}}}
               .dump());
  ASSERT_TRUE(streamed && streamed->status == 200) << a.process->output();
  json frame;
  for (size_t pos = 0; (pos = streamed->body.find("data: ", pos)) != std::string::npos;) {
    const size_t end = streamed->body.find("\n\n", pos);
    const json event = json::parse(streamed->body.substr(pos + 6, end - pos - 6), nullptr, false);
    if (event.is_object() && event.value("type", "") == "device_action") frame = event;
    pos = end == std::string::npos ? streamed->body.size() : end;
  }
  ASSERT_TRUE(frame.is_object()) << streamed->body << a.process->output();
  EXPECT_EQ(frame["action"], "open_app");
  EXPECT_EQ(frame["ran_elsewhere"], true);
  const json& facts = frame["result"];
  EXPECT_EQ(facts.value("device", ""), "node1") << facts.dump();
  EXPECT_EQ(facts.value("matched_by", ""), "name") << facts.dump();
  ASSERT_EQ(facts.value("accepted", false), true) << facts.dump() << a.process->output();
  const int64_t job = facts.value("remote_job_id", int64_t{0});
  ASSERT_GT(job, 0);

  // B queued the message once, as a job naming A.
  const json queued = call_json(b, "GET", "/api/swarm/jobs/" + std::to_string(job));
  EXPECT_EQ(queued.value("prompt", ""), message) << queued.dump();
  EXPECT_NE(queued["events"].dump().find(a.id), std::string::npos) << "the job names the device it came from";
  const auto admitted = column(b, "SELECT origin_device_id || ':' || job_id FROM mesh_delegated_inbox");
  EXPECT_EQ(admitted, (std::vector<std::string>{a.id + ":" + std::to_string(job)}));
}

// A chat lane that answers each streamed turn with "Answer to " and the turn's last user message,
// after a short while, so turns sent one right after another queue behind each other; any other
// request gets "ok".
testing::StubHttpServer::Handler echoing_lane() {
  return [](const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.method != "POST" || request.target != "/v1/chat/completions") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    const json body = json::parse(request.body, nullptr, false);
    if (!body.value("stream", false)) {
      c.send_response(200, "application/json",
                      json{{"choices", {{{"message", {{"role", "assistant"}, {"content", "ok"}}}}}}}.dump());
      return;
    }
    std::string asked;
    for (const json& m : body.value("messages", json::array()))
      if (m.is_object() && m.value("role", "") == "user" && m["content"].is_string())
        asked = m["content"].get<std::string>();
    std::this_thread::sleep_for(150ms);
    c.send_head(200, "text/event-stream");
    c.send("data: " + json{{"choices", {{{"delta", {{"content", "Answer to " + asked}}}}}}}.dump() + "\n\n");
    c.send("data: " + json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}.dump() +
           "\n\n");
    c.send("data: [DONE]\n\n");
  };
}

// Sends `turns` questions into the conversation on `node` quicker than its echoing lane answers
// them, and waits for every turn to end; the conversation as it should read, each question followed
// by its answer.
std::vector<std::string> send_queued_turns(const MeshNode& node, int64_t cid, int turns) {
  std::vector<std::string> want;
  std::vector<std::thread> clients;
  for (int i = 0; i < turns; ++i) {
    const std::string question = "Question " + std::to_string(i);
    want.push_back(question);
    want.push_back("Answer to " + question);
    const std::string body = json{{"conversation_id", cid},
                                  {"model", "standin.gguf"},
                                  {"messages", {{{"role", "user"}, {"content", question}}}}}
                                 .dump();
    clients.emplace_back([&node, body] { (void)call(node, "POST", "/api/chat/stream", body); });
    std::this_thread::sleep_for(50ms);
  }
  for (auto& client : clients) client.join();
  return want;
}

// The roles of the conversation's messages in the order they were stored ("U" or "A" each).
std::string stored_roles(const MeshNode& node, const std::string& conversation) {
  std::string roles;
  for (const auto& role :
       column(node, "SELECT role FROM messages WHERE conversation_id = " + conversation + " ORDER BY id"))
    roles += role == "user" ? "U" : "A";
  return roles;
}

// The conversation's messages as its history route reads them.
std::vector<std::string> history_of(const MeshNode& node, const std::string& conversation) {
  std::vector<std::string> out;
  const json page = call_json(node, "GET", "/api/conversations/" + conversation + "/messages?limit=50");
  const json& items = page.is_object() ? page["messages"] : page;
  if (items.is_array())
    for (const json& m : items) out.push_back(m.is_object() ? m.value("content", "") : m.dump());
  return out;
}

// The order a conversation's messages read in: by place (an answer at the place of the message it
// answers), then by where each was written (clock value, device), then by id.
constexpr const char* kReadingOrder = " ORDER BY place_at, place_device, order_at, order_device, id";

// Two nodes in their own namespaces; the first answers through the echoing lane.
void start_answering_pair(std::unique_ptr<MeshNetwork>& net, std::vector<std::unique_ptr<MeshNode>>& nodes,
                          std::unique_ptr<testing::StubHttpServer>& lane) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  {
    InNamespace inside(net->ns(0));
    ASSERT_TRUE(inside.ok());
    lane = std::make_unique<testing::StubHttpServer>(echoing_lane());
  }
  nodes.push_back(start_mesh_node(*net, 0, {}, lane->port()));
  nodes.push_back(start_mesh_node(*net, 1));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
}

// Ten turns sent into one conversation quicker than they are answered: each question is stored as
// it comes and each answer when its turn ends, yet the conversation reads each answer right after
// its own question on the device that answered (its file and its history route) and in the copy
// its paired device holds (its file and its history route there).
TEST_F(MeshSync, QueuedTurnsReadEachAnswerAfterItsQuestionAlsoInThePairedDevicesCopy) {
  std::unique_ptr<testing::StubHttpServer> lane;
  start_answering_pair(net, nodes, lane);
  if (HasFatalFailure()) return;
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const int64_t cid =
      call_json(a, "POST", "/api/conversations", R"({"title":"Queued"})").value("id", int64_t{0});
  ASSERT_GT(cid, 0);
  const std::vector<std::string> want = send_queued_turns(a, cid, 10);

  const std::string conv = std::to_string(cid);
  // The turns queued: some question was stored before the answer to the one before it.
  const std::string roles = stored_roles(a, conv);
  ASSERT_EQ(roles.size(), want.size()) << a.process->output();
  ASSERT_NE(roles.find("UU"), std::string::npos) << "the turns did not overlap: " << roles;
  EXPECT_EQ(column(a, "SELECT content FROM messages WHERE conversation_id = " + conv + kReadingOrder), want);
  EXPECT_EQ(history_of(a, conv), want);

  std::string copy;
  std::vector<std::string> copied;
  const bool arrived = eventually([&] {
    copy = copy_of(b, a, cid);
    if (copy.empty()) return false;
    copied = column(b, "SELECT content FROM messages WHERE conversation_id = " + copy + kReadingOrder);
    return copied.size() == want.size();
  });
  ASSERT_TRUE(arrived) << json(copied).dump();
  EXPECT_EQ(copied, want);
  EXPECT_EQ(history_of(b, copy), want);
}

// A conversation written on two devices at once: in each round both devices write before either
// has the other's message. Every message keeps where it was written (its clock value, then its
// device), so both devices read the conversation in one order, each round's two messages after the
// rounds before (the messages a device held when it wrote come first).
TEST_F(MeshSync, MessagesWrittenOnTwoDevicesAtOnceReadInOneOrderOnBoth) {
  const auto [conv, copy] = two_nodes_sharing("Written on both");
  ASSERT_GT(conv, 0);
  ASSERT_FALSE(copy.empty());
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const std::string on_a = std::to_string(conv);
  constexpr size_t kRounds = 3;
  std::vector<std::string> read_on_a, read_on_b;
  for (size_t round = 1; round <= kRounds; ++round) {
    for (const auto& [n, where, name] : {std::tuple{&a, on_a, "a"}, std::tuple{&b, copy, "b"}})
      ASSERT_TRUE(call(*n, "POST", "/api/conversations/" + where + "/messages",
                       json{{"role", "user"}, {"content", name + std::to_string(round)}}.dump()));
    ASSERT_TRUE(eventually([&] {
      read_on_a = history_of(a, on_a);
      read_on_b = history_of(b, copy);
      return read_on_a.size() == 2 * round && read_on_b.size() == 2 * round;
    })) << json(read_on_a).dump()
        << " / " << json(read_on_b).dump();
  }
  EXPECT_EQ(read_on_a, read_on_b) << "one order on both devices";
  for (size_t round = 1; round <= kRounds; ++round) {
    std::vector<std::string> pair(read_on_a.begin() + static_cast<std::ptrdiff_t>(2 * round - 2),
                                  read_on_a.begin() + static_cast<std::ptrdiff_t>(2 * round));
    std::sort(pair.begin(), pair.end());
    EXPECT_EQ(pair, (std::vector<std::string>{"a" + std::to_string(round), "b" + std::to_string(round)}))
        << json(read_on_a).dump();
  }
  // The file reads in the same order, and each message carries the device it was written on.
  for (const auto& [n, where] : {std::pair{&a, on_a}, std::pair{&b, copy}}) {
    std::vector<std::string> marked;
    for (const std::string& content : read_on_a)
      marked.push_back(content + (content[0] == 'a' ? "@1" : "@0"));
    const std::string sql = "SELECT content || '@' || (order_device = '" + a.id +
                            "') FROM messages WHERE conversation_id = " + where + kReadingOrder;
    EXPECT_EQ(column(*n, sql), marked);
  }
}

// The same queued turns pushed to another device over its sync socket, as the rows the answering
// device journalled them, in the order it stored them: there too each answer reads right after its
// own question, in the file and on the history route.
TEST_F(MeshSync, QueuedTurnsPushedOverTheSyncSocketReadEachAnswerAfterItsQuestion) {
  std::unique_ptr<testing::StubHttpServer> lane;
  start_answering_pair(net, nodes, lane);
  if (HasFatalFailure()) return;
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const int64_t cid =
      call_json(a, "POST", "/api/conversations", R"({"title":"Queued"})").value("id", int64_t{0});
  ASSERT_GT(cid, 0);
  const std::vector<std::string> want = send_queued_turns(a, cid, 8);
  const std::string roles = stored_roles(a, std::to_string(cid));
  ASSERT_EQ(roles.size(), want.size()) << a.process->output();
  ASSERT_NE(roles.find("UU"), std::string::npos) << "the turns did not overlap: " << roles;

  const int64_t target =
      call_json(b, "POST", "/api/conversations", R"({"title":"Pushed"})").value("id", int64_t{0});
  ASSERT_GT(target, 0);
  json changes = json::array();
  for (const std::string& row :
       column(a, "SELECT data FROM sync_log WHERE table_name = 'messages' ORDER BY seq")) {
    json data = json::parse(row, nullptr, false);
    ASSERT_TRUE(data.is_object()) << row;
    if (data.value("conv_id", int64_t{0}) != cid) continue;
    data.erase("conv_id");
    data["conversation_id"] = target;
    changes.push_back({{"table", "messages"}, {"data", std::move(data)}});
  }
  ASSERT_EQ(changes.size(), want.size());
  {
    InNamespace inside(b.ns);
    auto opened = http::testing::connect_websocket(kPort, "/ws/sync", local_key_headers(b));
    ASSERT_TRUE(opened.client) << opened.status << " " << opened.body << " " << opened.error;
    ASSERT_TRUE(opened.client->send_json({{"type", "sync_push"}, {"device_id", a.id}, {"changes", changes}}));
    const auto ack = opened.client->read_until_type("sync_ack", 20s);
    ASSERT_TRUE(ack.found);
    EXPECT_EQ(ack.events.back().value("applied", -1), static_cast<int>(want.size())) << ack.events.back();
  }
  const std::string pushed = std::to_string(target);
  EXPECT_EQ(column(b, "SELECT content FROM messages WHERE conversation_id = " + pushed + kReadingOrder), want);
  EXPECT_EQ(history_of(b, pushed), want);
}

// A stand-in of the discovery service, an address book of each account's devices: it checks what a
// real one would (the password at sign-in, the account's token on every other call) and keeps the
// devices each account registered.
TEST_F(MeshSync, SharedConversationsListEachPairedDevicesChatsThroughItsMeshRowOnly) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  ASSERT_GT(call_json(a, "POST", "/api/conversations", R"({"title":"Garden notes"})").value("id", int64_t{0}),
            0);
  ASSERT_GT(call_json(b, "POST", "/api/conversations", R"({"title":"Desk errands"})").value("id", int64_t{0}),
            0);

  // B lists its own chats and, asked across the network with the token A gave it, A's.
  const json shared = call_json(b, "GET", "/api/mesh/shared-conversations");
  ASSERT_TRUE(shared["conversations"].is_array()) << shared.dump();
  int64_t own = 0;
  bool from_a = false;
  for (const json& entry : shared["conversations"]) {
    if (entry.value("device_id", "") == b.id) ++own;
    if (entry.value("device_id", "") == a.id && entry.value("title", "") == "Garden notes") {
      from_a = true;
      EXPECT_EQ(entry.value("device_name", ""), "node0");
    }
  }
  EXPECT_TRUE(from_a) << shared.dump();
  EXPECT_GE(own, 1);
  EXPECT_EQ(shared.value("total", int64_t{-1}), own) << "only this device's own chats count";

  // The token B holds for A reads A's chats on the mesh row and nowhere else.
  const std::string b_holds =
      column(b, "SELECT value FROM settings WHERE key = 'peer_token_" + a.id + "'").at(0);
  const json listed = call_json(a, "GET", "/api/mesh/conversations?limit=5", "", b_holds);
  ASSERT_TRUE(listed["conversations"].is_array()) << listed.dump();
  EXPECT_NE(listed.dump().find("Garden notes"), std::string::npos);
  EXPECT_EQ(call(a, "GET", "/api/conversations", "", b_holds)->status, 401);
  EXPECT_EQ(call(a, "GET", "/api/mesh/shared-conversations", "", b_holds)->status, 401);
  {
    InNamespace inside(b.ns);
    EXPECT_EQ(http_send(kPort, "GET", "/api/mesh/conversations", {}, "", 10s)->status, 401);
  }

  // With A gone the list still answers, with B's own chats alone.
  a.process.reset();
  const json alone = call_json(b, "GET", "/api/mesh/shared-conversations");
  ASSERT_TRUE(alone["conversations"].is_array()) << alone.dump();
  for (const json& entry : alone["conversations"]) EXPECT_EQ(entry.value("device_id", ""), b.id);
  EXPECT_EQ(alone.value("total", int64_t{-1}), static_cast<int64_t>(alone["conversations"].size()));
}

TEST_F(MeshSync, APeerThatStopsAnsweringIsFoundAgainAtAnAddressItsPairingRecorded) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  // A answers at a second address too; B pairs with it at its first and then again at the second.
  const std::string second = "10.77.0.102";
  ASSERT_EQ(std::system(("ip -n " + shell_quoted(a.ns) + " addr add " + second + "/24 dev eth0").c_str()), 0);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const std::string second_url = "http://" + second + ":" + std::to_string(kPort);
  const json code = call_json(a, "POST", "/api/mesh/pair/generate", "{}");
  ASSERT_EQ(call_json(b, "POST", "/api/mesh/pair/connect",
                      json{{"code", code["code"]}, {"endpoint", second_url}}.dump())
                .value("ok", false),
            true);
  const std::string endpoint_key = "SELECT value FROM settings WHERE key = 'peer_endpoint_" + a.id + "'";
  ASSERT_EQ(column(b, endpoint_key), std::vector<std::string>{second_url});

  // The second address goes away; a change made on A still reaches B, over the first address.
  ASSERT_EQ(std::system(("ip -n " + shell_quoted(a.ns) + " addr del " + second + "/24 dev eth0").c_str()), 0);
  const int64_t conv =
      call_json(a, "POST", "/api/conversations", R"({"title":"Found again"})").value("id", int64_t{0});
  ASSERT_GT(conv, 0);
  const std::string line = "[Mesh] " + a.id + " reached at " + net->base_url(0, kPort) + " after " +
                           second_url + " stopped answering; using that route";
  ASSERT_TRUE(wait_until([&] { return b.process->output().find(line) != std::string::npos; }, 40s))
      << b.process->output();
  ASSERT_TRUE(eventually([&] {
    return column(b, "SELECT title FROM conversations") == std::vector<std::string>{"Found again"};
  }));
  EXPECT_EQ(column(b, endpoint_key), std::vector<std::string>{net->base_url(0, kPort)});
  const std::string saved = read_file_bytes(b.data / "mesh_peers.json");
  EXPECT_NE(saved.find(net->base_url(0, kPort)), std::string::npos) << saved;
  EXPECT_EQ(saved.find(second_url), std::string::npos) << saved;
  // Both addresses stay routes of A, in the order they were first used.
  const json routes = json::parse(read_file_bytes(b.data / "mesh_routes.json"), nullptr, false);
  EXPECT_EQ(routes[a.id], json::array({net->base_url(0, kPort), second_url})) << routes.dump();
}

class DiscoveryStandIn {
 public:
  explicit DiscoveryStandIn(const MeshNetwork& net) {
    InNamespace inside(net.hub());
    server_ = std::make_unique<sivo::testing::StubHttpServer>(
        [this](const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) { answer(r, c); }, 0,
        MeshNetwork::hub_address());
  }
  std::string url() const {
    return "http://" + MeshNetwork::hub_address() + ":" + std::to_string(server_->port());
  }
  // How often the device tried to register itself.
  int registrations(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    return registrations_[device_id];
  }
  // What the device told of itself when it last registered (its capabilities, parsed).
  json registered_capabilities(const std::string& device_id) {
    std::lock_guard lock(mutex_);
    return capabilities_[device_id];
  }
  // Every token handed out so far is refused from now on.
  void refuse_tokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
  }

 private:
  void answer(const sivo::testing::StubRequest& r, sivo::testing::StubConnection& c) {
    std::lock_guard lock(mutex_);
    const json body = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
    auto reply = [&](int status, const json& out) {
      c.send_response(status, "application/json", out.dump());
    };
    // Every registration try counts, refused or not.
    if (r.method == "POST" && r.target == "/devices/register") ++registrations_[body.value("device_id", "")];
    // The account whose token the request carries.
    std::string account;
    for (const auto& [name, token] : tokens_)
      if (r.header("authorization") == "Bearer " + token) account = name;
    if (r.method == "POST" && r.target == "/register") {
      passwords_[body.value("username", "")] = body.value("password", "");
      return reply(200, {{"ok", true}});
    }
    if (r.method == "POST" && r.target == "/login") {
      const std::string user = body.value("username", "");
      if (!passwords_.contains(user) || passwords_[user] != body.value("password", ""))
        return reply(200, {{"error", "unknown account or wrong password"}});
      tokens_[user] = "discovery-token-" + user;
      return reply(200, {{"token", tokens_[user]}, {"devices", devices_[user]}});
    }
    if (account.empty()) return reply(401, {{"error", "invalid or expired token"}});
    if (r.method == "POST" && r.target == "/devices/register") {
      json& list = devices_[account];
      if (!list.is_array()) list = json::array();
      for (auto it = list.begin(); it != list.end();)
        it = (*it)["device_id"] == body["device_id"] ? list.erase(it) : it + 1;
      list.push_back({{"device_id", body["device_id"]},
                      {"device_name", body["device_name"]},
                      {"endpoint", body["endpoint"]},
                      {"capabilities", body.value("capabilities", "{}")}});
      capabilities_[body.value("device_id", "")] =
          json::parse(body.value("capabilities", "{}"), nullptr, false);
      return reply(200, {{"ok", true}});
    }
    if (r.method == "GET" && r.target == "/lookup/" + account)
      return reply(
          200, {{"ok", true}, {"devices", devices_[account].is_array() ? devices_[account] : json::array()}});
    reply(404, {{"error", "no such route"}});
  }

  std::mutex mutex_;
  std::map<std::string, std::string> passwords_, tokens_;
  std::map<std::string, json> devices_;
  std::map<std::string, int> registrations_;
  std::map<std::string, json> capabilities_;
  std::unique_ptr<sivo::testing::StubHttpServer> server_;
};

TEST_F(MeshSync, DevicesOfOneDiscoveryAccountPairWithoutACode) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  DiscoveryStandIn discovery(*net);
  for (int i = 0; i < 2; ++i) {
    // Each device reaches the discovery service and tells it the address it is reached at.
    nodes.push_back(start_mesh_node(
        *net, i, {{"SIVO_DISCOVERY_URL", discovery.url()}, {"SIVO_TAILSCALE_URL", net->base_url(i, kPort)}}));
    ASSERT_NE(nodes.back(), nullptr);
  }
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  for (MeshNode* n : {&a, &b}) {
    auto registered = call(*n, "POST", "/auth/register",
                           R"({"username":"sam","password":"a long pass phrase","email":"sam@example.com"})");
    ASSERT_TRUE(registered);
    ASSERT_LT(registered->status, 300) << registered->body;
  }
  const auto holds = [](const MeshNode& n, const std::string& other) {
    return !column(n, "SELECT value FROM settings WHERE key = 'peer_token_" + other + "' AND value <> ''")
                .empty();
  };
  ASSERT_TRUE(wait_until([&] { return holds(a, b.id) && holds(b, a.id); }, 20s))
      << a.process->output() << "\n----\n"
      << b.process->output();
  // Whichever of the two offered, its peer logged the pairing in its own words, whole.
  const auto logged = [&](const std::string& output, const std::string& id) {
    return std::regex_search(output, std::regex(R"(\[Mesh\] Paired with [^\n]+ \()" + id +
                                                R"(\) at [^ \n]+: same account \(it offered\)\n)"));
  };
  EXPECT_TRUE(logged(a.process->output(), b.id) || logged(b.process->output(), a.id))
      << a.process->output() << "\n----\n"
      << b.process->output();
  // Paired at the addresses the account lists, and the log flows.
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_endpoint_" + b.id + "'"),
            std::vector<std::string>{net->base_url(1, kPort)});
  // The offer swapped the nodes' ids: each pins the other's key.
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_node_id_" + b.id + "'"),
            std::vector<std::string>{call_json(b, "GET", "/api/ping").value("node_id", "")});
  EXPECT_EQ(column(b, "SELECT value FROM settings WHERE key = 'peer_node_id_" + a.id + "'"),
            std::vector<std::string>{call_json(a, "GET", "/api/ping").value("node_id", "")});
  // Each registered with what it is: its port, and its Tailscale address as its one candidate,
  // ranked first as a Tailscale address (its "source" is the kind its address reads as: the
  // namespaces' addresses are private ones).
  const json told = discovery.registered_capabilities(b.id);
  EXPECT_EQ(told.value("port", 0), kPort) << told.dump();
  EXPECT_EQ(told.value("tailscale_endpoint", ""), net->base_url(1, kPort)) << told.dump();
  EXPECT_EQ(told["endpoint_candidates"],
            json::array({{{"endpoint", net->base_url(1, kPort)}, {"priority", 0}, {"source", "lan"}}}))
      << told.dump();
  // A's saved routes list every address B was reached at, as a list.
  const json routes = json::parse(read_file_bytes(a.data / "mesh_routes.json"), nullptr, false);
  ASSERT_TRUE(routes.is_object()) << read_file_bytes(a.data / "mesh_routes.json");
  EXPECT_EQ(routes[b.id], json::array({net->base_url(1, kPort)})) << routes.dump();
  const int64_t conv =
      call_json(a, "POST", "/api/conversations", R"({"title":"Same account"})").value("id", int64_t{0});
  ASSERT_GT(conv, 0);
  ASSERT_TRUE(eventually([&] {
    return column(b, "SELECT title FROM conversations") == std::vector<std::string>{"Same account"};
  }));
  // The mesh status lists B among the account's devices at the discovery service, reached there.
  const json status = probed_status(a);
  ASSERT_TRUE(status["discovery_peers"].is_array()) << status.dump();
  bool listed = false;
  for (const json& entry : status["discovery_peers"])
    if (entry.value("device_id", "") == b.id) {
      listed = true;
      EXPECT_EQ(entry.value("online", false), true) << entry.dump();
      EXPECT_EQ(entry.value("source", ""), "discovery");
      EXPECT_EQ(entry.value("status", ""), "online");
      EXPECT_EQ(entry.value("endpoint", ""), net->base_url(1, kPort));
    }
  EXPECT_TRUE(listed) << status.dump();
  EXPECT_EQ(status.value("total_devices", 0u), status["peers"].size() + status["discovery_peers"].size() + 1);
  for (const json& entry : status["peers"]) EXPECT_TRUE(entry.contains("last_seen_at")) << entry.dump();

  // Offers that do not hold up are refused with their reason, and store nothing.
  const std::vector<std::pair<json, std::string>> refused = {
      {json::object(), "A pairing offer needs device_id and peer_token"},
      {{{"device_id", a.id}, {"peer_token", "t"}}, "That is this device"},
      {{{"device_id", "not-on-the-account"}, {"peer_token", "t"}}, "That device is not on this account"},
      {{{"device_id", b.id}, {"peer_token", "not-a-token"}},
       "The device at " + net->base_url(1, kPort) + " answered 401 Unauthorized to the offered token"},
  };
  const std::vector<std::string> held =
      column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'");
  for (const auto& [offer, why] : refused) {
    const json answer = call_json(a, "POST", "/api/mesh/pair/account", offer.dump());
    EXPECT_EQ(answer, (json{{"error", why}, {"ok", false}})) << offer.dump();
  }
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'"), held)
      << "a refused offer replaced the held token";
  EXPECT_TRUE(column(a, "SELECT value FROM settings WHERE key = 'peer_token_not-on-the-account'").empty());
}

TEST_F(MeshSync, ADeviceStaysRegisteredAndBacksOffWhenTheServiceRefusesItsToken) {
  net = std::make_unique<MeshNetwork>(1);
  ASSERT_EQ(net->failure(), "");
  DiscoveryStandIn discovery(*net);
  nodes.push_back(start_mesh_node(
      *net, 0, {{"SIVO_DISCOVERY_URL", discovery.url()}, {"SIVO_TAILSCALE_URL", net->base_url(0, kPort)}}));
  ASSERT_NE(nodes.back(), nullptr);
  MeshNode& a = node(0);
  auto registered = call(a, "POST", "/auth/register",
                         R"({"username":"sam","password":"a long pass phrase","email":"sam@example.com"})");
  ASSERT_TRUE(registered);
  ASSERT_LT(registered->status, 300) << registered->body;
  // Signed in, then registered again on each cycle of the upkeep (one second here).
  ASSERT_TRUE(wait_until([&] { return discovery.registrations(a.id) >= 3; }, 20s)) << a.process->output();
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'public_endpoint'"),
            std::vector<std::string>{net->base_url(0, kPort)});

  // The service stops taking the token: the failure is logged once and the next try waits 30 s,
  // so the cycles that follow within that time ask nothing (only a hash of the password is held,
  // and a hash is never sent to renew it).
  discovery.refuse_tokens();
  const std::string line = "[Discovery] Ping failed: ";
  ASSERT_TRUE(wait_until([&] { return a.process->output().find(line) != std::string::npos; }, 10s))
      << a.process->output();
  const int tries = discovery.registrations(a.id);
  std::this_thread::sleep_for(4s);
  const std::string out = a.process->output();
  EXPECT_EQ(out.find(line), out.rfind(line)) << out;
  EXPECT_NE(out.find("invalid or expired token"), std::string::npos) << out;
  EXPECT_EQ(out.find("[Discovery] Token refreshed"), std::string::npos);
  EXPECT_EQ(discovery.registrations(a.id), tries);
}

// Without a Tailscale address or a saved public endpoint, a device asks the echo service where it
// is seen from and registers that address with its port.
TEST_F(MeshSync, ADeviceWithoutATailscaleAddressRegistersWhereTheEchoServiceSeesIt) {
  net = std::make_unique<MeshNetwork>(1);
  ASSERT_EQ(net->failure(), "");
  DiscoveryStandIn discovery(*net);
  std::unique_ptr<sivo::testing::StubHttpServer> echo;
  {
    InNamespace inside(net->hub());
    const std::string seen = net->address(0);
    echo = std::make_unique<sivo::testing::StubHttpServer>(
        [seen](const sivo::testing::StubRequest&, sivo::testing::StubConnection& c) {
          c.send_response(200, "text/plain", seen + "\n");
        },
        0, MeshNetwork::hub_address());
  }
  const std::string echo_url =
      "http://" + MeshNetwork::hub_address() + ":" + std::to_string(echo->port()) + "/ip";
  nodes.push_back(
      start_mesh_node(*net, 0, {{"SIVO_DISCOVERY_URL", discovery.url()}, {"SIVO_PUBLIC_IP_URL", echo_url}}));
  ASSERT_NE(nodes.back(), nullptr);
  MeshNode& a = node(0);
  auto registered = call(a, "POST", "/auth/register",
                         R"({"username":"sam","password":"a long pass phrase","email":"sam@example.com"})");
  ASSERT_TRUE(registered);
  ASSERT_LT(registered->status, 300) << registered->body;
  ASSERT_TRUE(wait_until([&] { return discovery.registrations(a.id) >= 1; }, 20s)) << a.process->output();
  const json told = discovery.registered_capabilities(a.id);
  EXPECT_EQ(told.value("endpoint", ""), net->base_url(0, kPort)) << told.dump();
  EXPECT_EQ(told["tailscale_endpoint"], nullptr) << told.dump();
  EXPECT_GE(echo->request_count(), 1u);
  ASSERT_TRUE(wait_until(
      [&] {
        return column(a, "SELECT value FROM settings WHERE key = 'public_endpoint'") ==
               std::vector<std::string>{net->base_url(0, kPort)};
      },
      10s))
      << a.process->output();
}

TEST_F(MeshSync, QuicPingsReachANodeAcrossTheNetworkAndAWrongPinIsRefused) {
  net = std::make_unique<MeshNetwork>(3);
  ASSERT_EQ(net->failure(), "");
  nodes.push_back(start_mesh_node(*net, 0, {{"SIVO_P2P", "1"}}));
  nodes.push_back(start_mesh_node(*net, 1, {{"SIVO_P2P", " 1 "}}));
  nodes.push_back(start_mesh_node(*net, 2, {{"SIVO_P2P", "true"}}));  // only "1" switches it on
  ASSERT_TRUE(nodes[0] && nodes[1] && nodes[2]);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  EXPECT_EQ(call_json(node(2), "GET", "/api/mesh/p2p?ping=self"), json({{"enabled", false}}));

  const json self = call_json(a, "GET", "/api/mesh/p2p?ping=self");
  ASSERT_EQ(self.value("enabled", false), true) << self.dump();
  ASSERT_TRUE(self.contains("rtt_ms")) << self.dump();
  EXPECT_GT(self["rtt_ms"].get<double>(), 0.0);
  const std::string node_id = self.value("node_id", "");
  ASSERT_EQ(node_id.size(), 64u);
  EXPECT_TRUE(self["relay_url"].is_null());
  // A's address on the bridge, with its UDP port.
  std::string address;
  for (const auto& a_addr : self["direct_addrs"])
    if (a_addr.get<std::string>().starts_with(net->address(0) + ":")) address = a_addr.get<std::string>();
  ASSERT_FALSE(address.empty()) << self.dump();
  // The key is the node's: a second look names the same id.
  EXPECT_EQ(call_json(a, "GET", "/api/mesh/p2p").value("node_id", ""), node_id);

  const json across = call_json(b, "GET", "/api/mesh/p2p?ping=" + node_id + "@" + address);
  ASSERT_TRUE(across.contains("rtt_ms")) << across.dump();
  EXPECT_GT(across["rtt_ms"].get<double>(), 0.0);
  const json pinned_wrong = call_json(b, "GET", "/api/mesh/p2p?ping=" + std::string(64, 'a') + "@" + address);
  ASSERT_TRUE(pinned_wrong.contains("ping_error")) << pinned_wrong.dump();
  EXPECT_NE(pinned_wrong.value("ping_error", "").find("not the one asked for"), std::string::npos)
      << pinned_wrong.dump();
}

// A stand-in of the Tailscale client on the node's PATH: it keeps its arguments and answers whois
// as the client does.
std::filesystem::path tailscale_stand_in(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const auto script = folder / "tailscale";
  // "status --json" lists one peer; "whois" keeps its arguments and names the node.
  std::ofstream(script)
      << "#!/bin/sh\nif [ \"$1\" = status ]; then echo "
         "'{\"Peer\":{\"k1\":{\"HostName\":\"desk\",\"Online\":true,\"TailscaleIPs\":[\"100.64.0.2\"]},"
         "\"k2\":{\"HostName\":\"\",\"TailscaleIPs\":[\"100.64.0.3\"]}}}'; exit 0; fi\n"
      << "printf '%s\\n' \"$@\" > " << shell_quoted((folder / "args").string())
      << "\necho "
         "'{\"Node\":{\"Name\":\"desk.corp.ts.net.\"},\"UserProfile\":{\"LoginName\":\"ann@corp\"}}'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return folder;
}

TEST_F(MeshSync, ADeviceAddedByItsAddressIsConfirmedByTheTailscaleClient) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  TempDir tools;
  const auto stand_in = tailscale_stand_in(tools.path() / "bin");
  nodes.push_back(start_mesh_node(*net, 0));
  nodes.push_back(
      start_mesh_node(*net, 1, {{"PATH", stand_in.string() + ":" + std::string(std::getenv("PATH"))}}));
  ASSERT_TRUE(nodes[0] && nodes[1]);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const json added =
      call_json(b, "POST", "/api/mesh/connect", json{{"endpoint", net->base_url(0, kPort) + "/"}}.dump());
  ASSERT_EQ(added.value("ok", false), true) << added.dump();
  // Nothing of what the address answered is shown; the device list names the device.
  EXPECT_FALSE(added.contains("device_id") || added.contains("device_name")) << added.dump();
  EXPECT_EQ(added.dump().find(a.id), std::string::npos) << added.dump();
  EXPECT_EQ(added.value("tailscale_verified", false), true);
  EXPECT_EQ(added.value("tailscale_identity", ""), "desk.corp.ts.net@corp");
  EXPECT_EQ(added.value("endpoint", ""), net->base_url(0, kPort) + "/");
  // The host comes after the end of the client's options.
  EXPECT_EQ(read_file_bytes(stand_in / "args"), "whois\n--json\n--\n" + net->address(0) + "\n");
  // Known now, but not paired: no token was handed either way.
  EXPECT_EQ(call_json(b, "GET", "/api/mesh/status").dump().find(a.id) != std::string::npos, true);
  EXPECT_TRUE(column(b, "SELECT value FROM settings WHERE key LIKE 'peer_token_%' AND value <> ''").empty());
  EXPECT_EQ(call_json(b, "POST", "/api/mesh/connect", R"({"endpoint":""})").value("error", ""),
            "endpoint required (e.g. http://1.2.3.4:18000)");
  // The tailnet as the client sees it: a peer without a host name is left out.
  const json tailnet = call_json(b, "GET", "/api/mesh/tailscale");
  EXPECT_EQ(tailnet.value("available", false), true) << tailnet.dump();
  EXPECT_EQ(tailnet.value("count", 0), 1);
  // The fleet: this device first, then A, probed now and online on a LAN route.
  const json fleet = call_json(b, "GET", "/api/fleet/nodes");
  ASSERT_EQ(fleet["nodes"].size(), 2u) << fleet.dump();
  EXPECT_EQ(fleet["nodes"][0].value("route_label", ""), "This device");
  EXPECT_EQ(fleet["nodes"][1].value("id", ""), a.id);
  EXPECT_EQ(fleet["nodes"][1].value("status", ""), "online");
  EXPECT_EQ(fleet["nodes"][1].value("route_label", ""), "LAN");
}

// The file manager reaches a paired device by its name: the request goes to the address the
// pairing recorded with the token that device gave, the device serves a listing or a read from its
// own folders under its own path rule, and its refusal comes back with its status. A write or a
// delete sent that way is refused there: the token stands for this device, not for the owner
// at the other one, and leaves her files as they are.
TEST_F(MeshSync, FilesOnAPairedDeviceAreBrowsedAndReadByItsNameAndNeverChanged) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  std::vector<std::filesystem::path> homes;
  for (int i = 0; i < 2; ++i) {
    auto home_dir = std::make_unique<TempDir>();
    homes.push_back(home_dir->path());
    std::filesystem::create_directories(homes.back() / ".ssh");
    std::ofstream(homes.back() / ".ssh/id_ed25519") << "KEY";
    auto started = start_mesh_node(*net, i, {{"HOME", homes.back().string()}});
    ASSERT_NE(started, nullptr);
    started->dir_keep = std::move(home_dir);
    nodes.push_back(std::move(started));
  }
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const json registered =
      call_json(b, "POST", "/auth/register", R"({"username":"sam","password":"a long pass phrase"})");
  ASSERT_TRUE(registered.contains("token")) << registered.dump();
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  const std::filesystem::path hers = homes[1] / "SivoProjects/from b/hello é.txt";
  std::filesystem::create_directories(hers.parent_path());
  std::ofstream(hers) << "hi";

  // Until B's owner lets A read files there, B refuses and A's caller sees B's refusal.
  auto unallowed = call(a, "GET", "/files/browse?host=node1&path=from%20b");
  ASSERT_TRUE(unallowed);
  EXPECT_EQ(unallowed->status, 403) << unallowed->body;
  EXPECT_EQ(unallowed->body.find("hello"), std::string::npos) << unallowed->body;
  auto allowed = call(b, "POST", "/api/mesh/command/allowed",
                      json{{"device_id", a.id}, {"actions", {"read_files"}}}.dump());
  ASSERT_TRUE(allowed);
  ASSERT_EQ(allowed->status, 200) << allowed->body;

  const json listed = call_json(a, "GET", "/files/browse?host=node1&path=from%20b");
  ASSERT_TRUE(listed["entries"].is_array()) << listed.dump();
  EXPECT_EQ(listed["entries"].size(), 1u);
  EXPECT_EQ(
      call_json(a, "GET", "/files/read?host=node1&path=from%20b/hello%20%C3%A9.txt").value("content", ""),
      "hi");
  const json key = call_json(a, "GET", "/files/read?host=node1&path=~/.ssh/id_ed25519");
  EXPECT_TRUE(key.value("detail", "").starts_with("path is a private location of this device")) << key.dump();

  auto written = call(a, "POST", "/files/write",
                      json{{"host", "node1"}, {"path", "from b/hello é.txt"}, {"content", "changed"}}.dump());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status, 401) << written->body;
  auto removed = call(a, "DELETE", "/files/delete?host=node1&path=from%20b/hello%20%C3%A9.txt");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 401) << removed->body;
  EXPECT_EQ(read_file_bytes(hers), "hi");
  EXPECT_FALSE(std::filesystem::exists(homes[0] / "SivoProjects/from b"));

  // B takes the pairing back: A's token is refused there, and A's caller sees B's 401.
  auto taken = call(b, "DELETE", "/api/mesh/peers/" + a.id, R"({"password":"a long pass phrase"})");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->status, 200) << taken->body;
  auto refused = call(a, "GET", "/files/read?host=node1&path=x");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << refused->body;
}

// What the token a device holds of another's reaches there, sent straight to that device: no
// terminal, no program and no change to a file, only the listing and reading of files and the
// remote commands its owner allowed that device, each audited with the device it came from.
TEST_F(MeshSync, APairedDevicesTokenRunsNothingChangesNoFileAndDoesWhatItsOwnerAllowed) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  TempDir home;
  std::filesystem::create_directories(home.path() / "SivoProjects/notes");
  std::ofstream(home.path() / "SivoProjects/notes/a.txt") << "hers";
  for (int i = 0; i < 2; ++i) {
    auto started = start_mesh_node(*net, i,
                                   i == 1 ? std::map<std::string, std::string>{{"HOME", home.path().string()}}
                                          : std::map<std::string, std::string>{});
    ASSERT_NE(started, nullptr);
    nodes.push_back(std::move(started));
  }
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);  // A holds a token of B's
  const std::string token =
      column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'").at(0);
  ASSERT_FALSE(token.empty());

  struct Case {
    const char* method;
    std::string path;
    json body;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/device/shell", {{"command", "id"}}, 401},
      {"POST", "/system/execute", {{"command", "id"}}, 401},
      {"POST", "/files/write", {{"path", "notes/a.txt"}, {"content", "mine now"}}, 401},
      {"POST", "/files/mkdir", {{"path", "notes/made"}}, 401},
      {"POST", "/files/move", {{"src", "notes/a.txt"}, {"dst", "notes/b.txt"}}, 401},
      {"DELETE", "/files/delete?path=notes/a.txt", nullptr, 401},
      {"GET", "/files/download?path=notes/a.txt", nullptr, 401},
      // Reading takes the owner's leave, which B has not given A yet.
      {"GET", "/files/browse?path=notes", nullptr, 403},
      {"GET", "/files/read?path=notes/a.txt", nullptr, 403},
      {"GET", "/files/preview?path=notes/a.txt", nullptr, 403},
  };
  for (const Case& c : cases) {
    auto reply = call(b, c.method, c.path, c.body.is_null() ? "" : c.body.dump(), token);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.method << " " << c.path << ": " << reply->body;
    EXPECT_EQ(reply->body.find("hers"), std::string::npos) << c.path;
  }

  // Once B's owner lets A read files, A lists and reads B's own folders, but never the shared
  // temporary folders (any user of the machine may leave files there, another node's key among
  // them), a saved file machine or another device through B; B's owner still reads there.
  SharedTmpFolder shared_tmp;
  const std::filesystem::path key_file = shared_tmp.path() / "local_key";
  std::ofstream(key_file) << "another node's key";
  auto leave = call(b, "POST", "/api/mesh/command/allowed", json{{"device_id", a.id}, {"actions", {"read_files"}}}.dump());
  ASSERT_TRUE(leave);
  ASSERT_EQ(leave->status, 200) << leave->body;
  EXPECT_EQ(call_json(b, "GET", "/files/read?path=notes/a.txt", "", token).value("content", ""), "hers");
  EXPECT_EQ(call_json(b, "GET", "/files/browse?path=notes", "", token)["entries"].size(), 1u);
  const std::string tmp_read = "/files/read?path=" + key_file.string();
  const json peer_tmp = call_json(b, "GET", tmp_read, "", token);
  EXPECT_TRUE(peer_tmp.value("detail", "").starts_with("path is outside the allowed SIVO workspace roots"))
      << peer_tmp.dump();
  const json peer_tmp_list = call_json(b, "GET", "/files/browse?path=/tmp", "", token);
  EXPECT_TRUE(peer_tmp_list["entries"].empty()) << peer_tmp_list.dump().substr(0, 300);
  auto peer_preview = call(b, "GET", "/files/preview?path=" + key_file.string(), "", token);
  ASSERT_TRUE(peer_preview);
  EXPECT_EQ(peer_preview->body.find("another node"), std::string::npos) << peer_preview->body;
  EXPECT_EQ(call_json(b, "GET", tmp_read).value("content", ""), "another node's key");
  const json relayed = call_json(b, "GET", "/files/read?host=node0&path=notes/a.txt", "", token);
  EXPECT_EQ(relayed.value("detail", ""), "a paired device reads only this device's own files") << relayed.dump();
  EXPECT_EQ(read_file_bytes(home.path() / "SivoProjects/notes/a.txt"), "hers");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "SivoProjects/notes/made"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "SivoProjects/notes/b.txt"));
  EXPECT_EQ(column(b, "SELECT count(*) FROM audit_log WHERE tool_name IN ('device_shell', 'system_execute')"),
            std::vector<std::string>{"0"});

  // B's owner allows A a theme change: A's owner sends it and B's allow-list admits it (no window
  // of B's is open to apply it), while an action not on the list stays refused.
  auto allowed = call(b, "POST", "/api/mesh/command/allowed",
                      json{{"device_id", a.id}, {"actions", {"app_set_theme"}}}.dump());
  ASSERT_TRUE(allowed);
  ASSERT_EQ(allowed->status, 200) << allowed->body;
  const json theme = call_json(
      a, "POST", "/api/mesh/command",
      json{{"action", "app_set_theme"}, {"params", {{"theme", "dark"}}}, {"device", "node1"}}.dump());
  EXPECT_EQ(theme["answer"].value("reason", ""), "no_window") << theme.dump();
  const json accent = call_json(
      a, "POST", "/api/mesh/command",
      json{{"action", "app_set_accent"}, {"params", {{"color", "teal"}}}, {"device", "node1"}}.dump());
  EXPECT_EQ(accent["answer"].value("reason", ""), "not_allowed") << accent.dump();
  const std::string a_named =
      a.id + " key " + column(b, "SELECT value FROM settings WHERE key = 'peer_node_id_" + a.id + "'").at(0);
  const std::string from_a = "from " + a_named;
  EXPECT_EQ(column(b,
                   "SELECT tool_name || ' | ' || args_summary || ' | ' || result FROM audit_log "
                   "WHERE agent_id = 'mesh_command' ORDER BY id"),
            (std::vector<std::string>{"allow | for " + a_named + " | read_files",
                                      "allow | for " + a_named + " | app_set_theme",
                                      "app_set_theme | " + from_a + " | rejected",
                                      "app_set_accent | " + from_a + " | rejected"}));
}

// A TCP relay that records every byte it carries, both ways: it listens in a node's namespace on
// that node's address (another port; the node answers to its own host names only) and carries each
// connection on to port 18000 of its target, so a test reads what crossed the network towards the
// node. Its target can change between connections (another machine taking the address over).
class RecordingRelay {
 public:
  RecordingRelay(std::string ns, std::string address, std::string target)
      : ns_(std::move(ns)), address_(std::move(address)), target_(std::move(target)) {
    InNamespace inside(ns_);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 64) != 0) return;
    socklen_t length = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingRelay() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    for (std::thread& t : carriers_) t.join();  // each ends within its poll once `stop_` is set
    ::close(listener_);
  }
  std::string url() const { return "http://" + address_ + ":" + std::to_string(port_); }
  // New connections go to `target`, and the ones carried so far end (a client's kept-alive
  // connection would still lead to the old machine).
  void retarget(std::string target) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
    ++generation_;
  }
  std::string captured() {
    std::lock_guard lock(mutex_);
    return captured_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    captured_.clear();
  }

 private:
  void accept_loop() {
    InNamespace inside(ns_);
    while (!stop_) {
      pollfd wait{listener_, POLLIN, 0};
      if (::poll(&wait, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      carriers_.emplace_back(
          [this, client, target = target_, generation = generation_.load()] { carry(client, target, generation); });
    }
  }
  void carry(int client, const std::string& target, int generation) {
    InNamespace inside(ns_);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      char buffer[16384];
      while (!stop_ && generation_ == generation) {
        pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(both, 2, 100) <= 0) continue;
        bool ended = false;
        for (int side = 0; side < 2 && !ended; ++side) {
          if (!(both[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::recv(both[side].fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            ended = true;
            break;
          }
          {
            std::lock_guard lock(mutex_);
            captured_.append(buffer, static_cast<size_t>(n));
          }
          ended = ::send(both[1 - side].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (ended) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string ns_;
  std::string address_;
  std::string target_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> generation_{0};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<std::thread> carriers_;
  std::string captured_;
};

// The device_action frame of a streamed chat turn on `node`; null when none came.
json device_action_of_turn(const MeshNode& node, const std::string& message) {
  const json created = call_json(node, "POST", "/api/conversations", json{{"title", "t"}}.dump());
  const auto streamed =
      call(node, "POST", "/api/chat/stream",
           json{{"conversation_id", created["id"]},
                {"model", "standin.gguf"},
                {"messages", {{{"role", "user"}, {"content", message}}}},
                {"abilities", {{{"name", "open_app"}, {"needs", {"app"}}}}},
                {"devices", {{{"name", "node0"}, {"self", true}}, "node1"}}}
               .dump());
  json frame;
  if (!streamed) return frame;
  for (size_t pos = 0; (pos = streamed->body.find("data: ", pos)) != std::string::npos;) {
    const size_t end = streamed->body.find("\n\n", pos);
    const json event = json::parse(streamed->body.substr(pos + 6, end - pos - 6), nullptr, false);
    if (event.is_object() && event.value("type", "") == "device_action") frame = event;
    pos = end == std::string::npos ? streamed->body.size() : end;
  }
  return frame;
}

// Pairing swaps the nodes' ids, and from then on the calls between them (the log pull, a chat's
// hand-off) cross the link only as TLS to the key the peer showed: `relay`, which carries A's calls
// to B, sees no token, no task and no row. Once it leads to C (another key, at `c_address`), C gets
// no token and no task, and the hand-off is not taken for done.
void expect_peer_calls_only_as_tls_to_the_peers_key(MeshNode& a, MeshNode& b, MeshNode& c,
                                                    RecordingRelay& relay, const std::string& c_address) {
  const std::string b_node_id = call_json(b, "GET", "/api/ping").value("node_id", "");
  const std::string a_node_id = call_json(a, "GET", "/api/ping").value("node_id", "");
  ASSERT_EQ(b_node_id.size(), 64u);
  ASSERT_NE(call_json(c, "GET", "/api/ping").value("node_id", ""), b_node_id);
  EXPECT_EQ(std::filesystem::status(b.data / "node_tls_cert.pem").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A reaches B only through the relay: A types B's code naming the relay's address.
  const json code = call_json(b, "POST", "/api/mesh/pair/generate", "{}");
  const json paired = call_json(a, "POST", "/api/mesh/pair/connect",
                                json{{"code", code["code"]}, {"endpoint", relay.url()}}.dump());
  ASSERT_EQ(paired.value("ok", false), true) << paired.dump() << a.process->output();
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_node_id_" + b.id + "'"),
            std::vector<std::string>{b_node_id});
  EXPECT_EQ(column(b, "SELECT value FROM settings WHERE key = 'peer_node_id_" + a.id + "'"),
            std::vector<std::string>{a_node_id});
  const std::string token_for_b =
      column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'").at(0);
  const std::string token_for_a =
      column(b, "SELECT value FROM settings WHERE key = 'peer_token_" + a.id + "'").at(0);
  ASSERT_FALSE(token_for_b.empty());
  ASSERT_FALSE(token_for_a.empty());
  bool shown_pinned = false;
  const json status = probed_status(a);
  for (const json& peer : status["peers"])
    if (peer.value("device_id", "") == b.id) shown_pinned = peer.value("pinned", false);
  EXPECT_TRUE(shown_pinned) << "the peer list shows the pairing pinned";

  // A row written on B reaches A through the relay (A pulls B's log), and a chat turn on A hands its
  // message to B there.
  const std::string title = "Pinned sync row 7f3a";
  ASSERT_GT(call_json(b, "POST", "/api/conversations", json{{"title", title}}.dump()).value("id", int64_t{0}),
            0);
  ASSERT_TRUE(wait_until(
      [&] {
        const auto titles = column(a, "SELECT title FROM conversations");
        return std::ranges::find(titles, title) != titles.end();
      },
      30s))
      << a.process->output();
  const std::string message = "open Music on node1";
  const json handed = device_action_of_turn(a, message);
  ASSERT_TRUE(handed.is_object()) << a.process->output();
  ASSERT_EQ(handed["result"].value("accepted", false), true) << handed.dump() << a.process->output();
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"), std::vector<std::string>{"1"});

  const std::string on_link = relay.captured();
  EXPECT_GT(on_link.size(), 2000u) << "the calls went through the relay";
  for (const std::string& secret : {token_for_b, token_for_a, message, title, std::string("Bearer "),
                                    std::string("/api/sync/pull"), std::string("/api/mesh/handoff/run")})
    EXPECT_EQ(on_link.find(secret), std::string::npos) << "crossed the link in clear: " << secret;

  // Another node takes B's address over (the relay now leads to C, another key). A's calls to "B"
  // end at the handshake: C gets no token and no task, and the hand-off is not reported done.
  relay.retarget(c_address);
  relay.clear();
  const json refused = device_action_of_turn(a, message);
  ASSERT_TRUE(refused.is_object()) << a.process->output();
  EXPECT_NE(refused["result"].value("accepted", false), true) << refused.dump();
  ASSERT_TRUE(wait_until([&] { return !relay.captured().empty(); }, 10s)) << "A tried the address";
  EXPECT_EQ(column(c, "SELECT count(*) FROM mesh_delegated_inbox"), std::vector<std::string>{"0"});
  const json c_jobs = call_json(c, "GET", "/api/swarm/jobs");
  EXPECT_EQ(c_jobs.dump().find(message), std::string::npos) << c_jobs.dump();
  const std::string to_c = relay.captured();
  for (const std::string& secret : {token_for_b, message, std::string("Bearer ")})
    EXPECT_EQ(to_c.find(secret), std::string::npos) << "reached the other key: " << secret;
}

// Three nodes on the LAN; A's calls reach B through a relay at B's LAN address.
TEST_F(MeshSync, PeerCallsCrossTheLinkOnlyAsTlsToThePeersKeyAndAnotherKeyThereGetsNothing) {
  net = std::make_unique<MeshNetwork>(3);
  ASSERT_EQ(net->failure(), "");
  const auto lane = device_asking_lane_in(net->ns(0));
  ASSERT_NE(lane, nullptr);
  nodes.push_back(start_mesh_node(*net, 0, {}, lane->port()));
  nodes.push_back(start_mesh_node(*net, 1));
  nodes.push_back(start_mesh_node(*net, 2));
  for (const auto& n : nodes) ASSERT_NE(n, nullptr);
  RecordingRelay relay(node(1).ns, net->address(1), net->address(1));
  expect_peer_calls_only_as_tls_to_the_peers_key(node(0), node(1), node(2), relay, net->address(2));
}

// B is not on the LAN (its main port is its loopback) but on a tailnet: its tailscale program's
// status names its Tailscale address, and B listens there too. The same port answers TLS there,
// and A's calls to that address cross only as TLS to B's key, as on the LAN.
TEST_F(MeshSync, OnItsTailscaleAddressAPeerIsCalledOnlyAsTlsToItsKey) {
  constexpr const char* kTailnetAddress = "100.101.7.9";
  net = std::make_unique<MeshNetwork>(3);
  ASSERT_EQ(net->failure(), "");
  ASSERT_TRUE(net->add_node_address(1, kTailnetAddress)) << net->failure();
  const auto lane = device_asking_lane_in(net->ns(0));
  ASSERT_NE(lane, nullptr);
  // The tailscale program B finds first on its PATH, and the status it reports (the IPv6 address
  // listed first, as the tool may).
  TempDir tools;
  const std::filesystem::path bin = tools.path() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(std::filesystem::path(SIVO_SOURCE_DIR) / "tests/e2e/standins/tailscale",
                                  bin / "tailscale");
  std::ofstream(bin / "tailscale-status.json")
      << json{{"BackendState", "Running"},
              {"Self", {{"HostName", "node1"}, {"TailscaleIPs", {"fd7a:115c:a1e0::9", kTailnetAddress}}}}}
             .dump();
  const char* path = std::getenv("PATH");
  nodes.push_back(start_mesh_node(*net, 0, {}, lane->port()));
  nodes.push_back(start_mesh_node(*net, 1,
                                  {{"SIVO_BIND_LAN", "0"},
                                   {"SIVO_BIND_TAILSCALE", "1"},
                                   {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}}));
  nodes.push_back(start_mesh_node(*net, 2));
  for (const auto& n : nodes) ASSERT_NE(n, nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  // The status answered, so the node never fell back to asking for the address alone.
  const std::string calls = read_file_bytes(bin / "tailscale-calls");
  EXPECT_TRUE(calls.starts_with("status --json\n")) << calls;
  EXPECT_EQ(calls.find("ip -4"), std::string::npos) << calls;
  // The Tailscale listener says so from a task of its own, which a busy machine may run after
  // the node said it runs.
  EXPECT_TRUE(b.process->wait_for_line("[Sivo Server] Listening on Tailscale http://" +
                                           std::string(kTailnetAddress) + ":" + std::to_string(kPort),
                                       20s))
      << b.process->output();

  // Nothing of B answers at its LAN address; at its Tailscale address the port answers TLS 1.3
  // with B's own key, and plain HTTP beside it.
  const auto from_a = [&](const std::string& args) {
    return command_output("ip netns exec " + shell_quoted(a.ns) + " curl -s -m 10 " + args + " 2>/dev/null");
  };
  EXPECT_EQ(from_a(shell_quoted(net->base_url(1, kPort) + "/api/ping")), "");
  const std::string tailnet = std::string(kTailnetAddress) + ":" + std::to_string(kPort);
  const auto node_id_of = [](const std::string& answer) {
    const json ping = json::parse(answer, nullptr, false);
    return ping.is_object() ? ping.value("node_id", "") : "";
  };
  const std::string b_node_id = call_json(b, "GET", "/api/ping").value("node_id", "");
  ASSERT_EQ(b_node_id.size(), 64u);
  EXPECT_EQ(node_id_of(from_a("-k --tlsv1.3 " + shell_quoted("https://" + tailnet + "/api/ping"))),
            b_node_id);
  EXPECT_EQ(node_id_of(from_a(shell_quoted("http://" + tailnet + "/api/ping"))), b_node_id);

  RecordingRelay relay(b.ns, kTailnetAddress, kTailnetAddress);
  expect_peer_calls_only_as_tls_to_the_peers_key(a, b, node(2), relay, net->address(2));
}

// A pairing made before nodes swapped ids (no node id recorded) stays usable: its calls go over
// plain HTTP as they did and the mesh status shows it unpinned, until it is made again.
TEST_F(MeshSync, APairingWithoutANodeIdStaysUsableUnpinnedUntilItIsMadeAgain) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  // Each side's record of the other loses its node id, as a pairing from before would lack it.
  a.process.reset();
  ASSERT_TRUE(write_node_rows(a, "DELETE FROM settings WHERE key = 'peer_node_id_" + b.id + "'"));
  ASSERT_TRUE(write_node_rows(b, "DELETE FROM settings WHERE key = 'peer_node_id_" + a.id + "'"));
  ASSERT_TRUE(run_mesh_node(a, 0, {}, 0)) << "A started again";
  auto pinned_mark = [&] {
    const json status = probed_status(a);
    for (const json& peer : status["peers"])
      if (peer.value("device_id", "") == b.id) return peer.value("pinned", json());
    return json();
  };
  EXPECT_EQ(pinned_mark(), false);
  const std::string title = "Unpinned still syncs";
  ASSERT_GT(call_json(b, "POST", "/api/conversations", json{{"title", title}}.dump()).value("id", int64_t{0}), 0);
  EXPECT_TRUE(eventually([&] {
    const auto titles = column(a, "SELECT title FROM conversations");
    return std::ranges::find(titles, title) != titles.end();
  })) << a.process->output();

  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_node_id_" + b.id + "'"),
            std::vector<std::string>{call_json(b, "GET", "/api/ping").value("node_id", "")});
  json mark;
  EXPECT_TRUE(wait_until(
      [&] {
        mark = pinned_mark();
        return mark == true;
      },
      40s))
      << mark.dump();
}

// ---- Work handed to the best-placed device, followed, woken and fanned out.

// A TCP relay in a namespace of the network: it passes every byte both ways, except that the first
// answer to a hand-off POST never reaches the asker, whose connection stays open and silent until
// it gives up (the peer took the work; the answer is lost on the way).
class AnswerEatingRelay {
 public:
  // `admission_asks`: how many answers to the asker's admission questions are eaten as well.
  AnswerEatingRelay(const std::string& ns, const std::string& address, uint16_t port, std::string upstream,
                    uint16_t upstream_port, int admission_asks = 0)
      : upstream_(std::move(upstream)), upstream_port_(upstream_port), admission_asks_(admission_asks) {
    InNamespace inside(ns);
    if (!inside.ok()) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    accepter_ = std::thread([this, ns] { accept_loop(ns); });
  }
  ~AnswerEatingRelay() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    if (listener_ >= 0) ::close(listener_);
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pipes_)
      if (t.joinable()) t.join();
  }
  bool ok() const { return listener_ >= 0; }
  bool ate_one() const { return eaten_.load(); }

 private:
  void accept_loop(const std::string& ns) {
    InNamespace inside(ns);
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(upstream_port_);
      ::inet_pton(AF_INET, upstream_.c_str(), &to.sin_addr);
      if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      auto eating = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mutex_);
      open_.push_back(client);
      open_.push_back(server);
      pipes_.emplace_back([this, client, server, eating] {
        char buf[16384];
        while (true) {
          const ssize_t n = ::recv(client, buf, sizeof buf, 0);
          if (n <= 0) break;
          const std::string_view sent(buf, static_cast<size_t>(n));
          if (sent.find("POST /api/mesh/handoff/run") != std::string_view::npos && !eaten_.exchange(true))
            *eating = true;
          if (sent.find("GET /api/mesh/handoff/admission") != std::string_view::npos &&
              admission_asks_.fetch_sub(1) > 0)
            *eating = true;
          if (::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(server, SHUT_RDWR);
      });
      pipes_.emplace_back([client, server, eating] {
        char buf[16384];
        while (true) {
          const ssize_t n = ::recv(server, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (*eating) continue;  // the peer answered; the asker never hears it and waits it out
          if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
      });
    }
  }

  std::string upstream_;
  uint16_t upstream_port_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> eaten_{false};
  std::atomic<int> admission_asks_;
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> pipes_;
};

// An operator lane on the node's loopback that holds every model call until the test opens its
// gate, then fails it: the run it serves stays running for as long as the test needs.
testing::StubHttpServer::Handler gated_lane(std::shared_ptr<std::atomic<bool>> open) {
  return [open](const testing::StubRequest& request, testing::StubConnection& c) {
    if (request.method != "POST") {
      c.send_response(200, "application/json", R"({"status":"ok","data":[{"id":"standin.gguf"}]})");
      return;
    }
    for (int i = 0; i < 1200 && !open->load(); ++i) std::this_thread::sleep_for(50ms);
    c.send_response(500, "application/json", R"({"error":"the stand-in lane refuses"})");
  };
}

// That lane in a namespace's loopback; its gate opens at the latest when it goes, so the calls it
// holds end with the test.
struct GatedLane {
  explicit GatedLane(const std::string& ns) {
    InNamespace inside(ns);
    if (inside.ok()) server = std::make_unique<testing::StubHttpServer>(gated_lane(gate));
  }
  ~GatedLane() { open(); }
  void open() { gate->store(true); }
  std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<testing::StubHttpServer> server;
};

// A node started again on its own data folder, in its own namespace, with what it was started
// with and `env` over that.
bool restart_node(MeshNode& node, const std::map<std::string, std::string>& env) {
  node.process.reset();
  for (const auto& [k, v] : env) node.env[k] = v;
  InNamespace inside(node.ns);
  if (!inside.ok()) return false;
  node.process = std::make_unique<NodeProcess>(node.env, node.dir.path());
  return node.process->wait_for_line("[Sivo Server] Headless node running", 30s);
}

// `node` pairs (`pair`), then is started again reaching each named peer at the given address. The
// relays there read a request to choose the answer they eat, so each such pairing is kept as one
// made before devices swapped node ids (neither side keeps the other's), which still speaks plain
// HTTP; the pinned road is shown by
// `PeerCallsCrossTheLinkOnlyAsTlsToThePeersKeyAndAnotherKeyThereGetsNothing`.
bool reach_through(MeshNode& node, const std::map<std::string, std::string>& env,
                   const std::map<const MeshNode*, std::string>& addresses, const std::function<bool()>& pair) {
  if (!pair()) return false;
  node.process.reset();
  for (const auto& [peer, url] : addresses)
    if (!write_node_rows(node, "UPDATE settings SET value = '" + url + "' WHERE key = 'peer_endpoint_" +
                                   peer->id + "'") ||
        !write_node_rows(node, "DELETE FROM settings WHERE key = 'peer_node_id_" + peer->id + "'") ||
        !write_node_rows(*peer, "DELETE FROM settings WHERE key = 'peer_node_id_" + node.id + "'"))
      return false;
  return restart_node(node, env);
}

json job_of(const MeshNode& node, int64_t job) {
  return call_json(node, "GET", "/api/swarm/jobs/" + std::to_string(job));
}

size_t events_holding(const json& job, const std::string& needle) {
  size_t n = 0;
  if (job.contains("events") && job["events"].is_array())
    for (const json& e : job["events"]) n += e.dump().find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// A, busy (its GPU at 97 %), hands a long job to its idle peer B, whose answer a relay eats: the
// admission ask finds the job, so A follows it and runs nothing itself; a repeat is answered from
// the row. A restarted while B still runs picks the follow back up from its cursor, and the mirror
// job ends with B's final status, each of B's events copied once, though the credential it began
// with is withdrawn on the way. B's events are read only with the token of the device that handed
// the job.
TEST_F(MeshSync, ABusyDeviceHandsItsJobToItsIdlePeerOnceAndFollowsItThroughARestart) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  GatedLane lane(net->ns(1));
  ASSERT_TRUE(lane.server);
  TempDir tools;
  const std::map<std::string, std::string> a_env{{"PATH", path_with_gpu_at(tools.path() / "bin", 97)},
                                                 {"SIVO_HANDOFF_POLL_MS", "200"},
                                                 {"SIVO_HANDOFF_RESUME_DELAY_SECS", "1"}};
  nodes.push_back(start_mesh_node(*net, 0, a_env));
  TempDir idle_tools;
  nodes.push_back(
      start_mesh_node(*net, 1, {{"PATH", path_with_gpu_at(idle_tools.path(), 0)}}, lane.server->port()));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  // A reaches B only through a relay at another port of B's address.
  AnswerEatingRelay relay(net->ns(1), net->address(1), 18100, net->address(1), kPort);
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(reach_through(a, a_env, {{&b, net->base_url(1, 18100)}},
                            [&] { return pair_by_code(*net, b, 1, a).value("ok", false) == true; }));

  const json work{{"task", "summarise the notes folder"}, {"weight", "agentic"}, {"request_id", "req-d1"}};
  const json sent = call_json(a, "POST", "/api/mesh/handoff/dispatch", work.dump());
  ASSERT_EQ(sent.value("ran_here", true), false) << sent.dump() << a.process->output();
  EXPECT_TRUE(relay.ate_one());
  EXPECT_EQ(sent.value("ran_on", ""), "node1");
  EXPECT_EQ(sent["placement"]["home"].value("device_id", ""), b.id) << sent.dump();
  const json& peers = sent["placement"]["peers"];
  ASSERT_EQ(peers.size(), 2u) << sent.dump();
  EXPECT_EQ(peers[1].value("local", false), true);
  EXPECT_EQ(peers[1].value("busy_note", ""), "busy with someone's own work right now");
  // The line is written before the answer; the harness reads it off the pipe a moment later.
  EXPECT_TRUE(a.process->wait_for_line("did not answer the ask", 10s)) << a.process->output();
  EXPECT_EQ(count_of(a.process->output(), "did not answer the ask"), 1u) << a.process->output();
  const int64_t mirror = sent.value("job_id", int64_t{0});
  const int64_t remote = sent.value("remote_job_id", int64_t{0});
  ASSERT_GT(mirror, 0);
  ASSERT_GT(remote, 0);

  const json again = call_json(a, "POST", "/api/mesh/handoff/dispatch", work.dump());
  EXPECT_EQ(again.value("already_placed", false), true) << again.dump();
  EXPECT_EQ(again["job_id"], mirror);
  EXPECT_EQ(again["remote_job_id"], remote);
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"), std::vector<std::string>{"1"});
  const json other = call_json(a, "POST", "/api/mesh/handoff/dispatch",
                               json{{"task", "something else"}, {"request_id", "req-d1"}}.dump());
  EXPECT_EQ(other.value("conflict", false), true) << other.dump();

  // The mirror job shows B's job as it runs, B's events copied in.
  ASSERT_TRUE(wait_until([&] { return events_holding(job_of(a, mirror), "handoff_origin") == 1; }, 20s))
      << job_of(a, mirror).dump() << a.process->output();
  EXPECT_EQ(job_of(a, mirror).value("pipeline", ""), "operator_handoff");
  EXPECT_EQ(events_holding(job_of(a, mirror), "running_elsewhere"), 1u);
  // Only the device that handed the job reads its events: B's own user is not that device, and a
  // job of B's own is not readable with A's token.
  const std::string a_token =
      column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'").at(0);
  const json own_job =
      call_json(b, "POST", "/swarm/jobs", json{{"goal", "local work"}, {"pipeline", "operator"}}.dump());
  {
    const std::string base = net->base_url(1, kPort);
    const std::string handed =
        command_output("ip netns exec " + shell_quoted(a.ns) + " curl -s -m 10 -H " +
                       shell_quoted("Authorization: Bearer " + a_token) + " " +
                       shell_quoted(base + "/api/swarm/jobs/" + std::to_string(remote) + "/events"));
    EXPECT_NE(handed.find("handoff_origin"), std::string::npos) << handed;
    const std::string others = command_output(
        "ip netns exec " + shell_quoted(a.ns) + " curl -s -m 10 -H " +
        shell_quoted("Authorization: Bearer " + a_token) + " " +
        shell_quoted(base + "/api/swarm/jobs/" + std::to_string(own_job.value("job_id", 0)) + "/events"));
    EXPECT_NE(others.find("job not found"), std::string::npos) << others;
  }

  // A stops while B's run goes on, and picks the follow back up at its start.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto cursor = column(a, "SELECT cursor_seq FROM mesh_delegations WHERE request_id = 'req-d1'");
        return !cursor.empty() && std::stoll(cursor[0]) >= 2;
      },
      10s));
  a.process.reset();
  EXPECT_EQ(column(a, "SELECT state FROM mesh_delegations WHERE request_id = 'req-d1'"),
            std::vector<std::string>{"following"});
  ASSERT_TRUE(restart_node(a, a_env)) << a.process->output();
  ASSERT_TRUE(
      a.process->wait_for_line("[Handoff] picking job " + std::to_string(mirror) + " back up on node1", 20s))
      << a.process->output();
  EXPECT_EQ(job_of(a, mirror).value("status", ""), "running") << "a followed job is not swept as interrupted";

  // Paired again, with the credential A followed with withdrawn: the follower reads the new one.
  const std::string old_token =
      column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'").at(0);
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  ASSERT_TRUE(write_node_rows(b,
                              "UPDATE device_grants SET revoked_at = 1 WHERE rowid = (SELECT min(rowid) FROM "
                              "device_grants WHERE audience = 'peer' AND device_id = '" +
                                  a.id + "')"));
  const std::string refused = command_output(
      "ip netns exec " + shell_quoted(a.ns) + " curl -s -o /dev/null -w '%{http_code}' -m 10 -H " +
      shell_quoted("Authorization: Bearer " + old_token) + " " +
      shell_quoted(net->base_url(1, kPort) + "/api/swarm/jobs/" + std::to_string(remote) + "/events"));
  EXPECT_EQ(refused, "401");
  ASSERT_TRUE(a.process->wait_for_line("refused the credential it was followed with", 20s))
      << a.process->output();

  lane.open();
  std::string final_status;
  ASSERT_TRUE(wait_until(
      [&] {
        final_status = job_of(b, remote).value("status", "");
        return final_status != "queued" && final_status != "running" && !final_status.empty();
      },
      60s))
      << job_of(b, remote).dump();
  ASSERT_TRUE(wait_until([&] { return job_of(a, mirror).value("status", "") == final_status; }, 20s))
      << job_of(a, mirror).dump() << a.process->output();
  EXPECT_EQ(column(a, "SELECT state || ':' || note FROM mesh_delegations WHERE request_id = 'req-d1'"),
            std::vector<std::string>{"finished:" + final_status});
  const json followed = job_of(a, mirror);
  EXPECT_EQ(events_holding(followed, "handoff_origin"), 1u) << "each of B's events is copied once";
  EXPECT_EQ(events_holding(followed, "\\\"state\\\":\\\"finished\\\""), 1u) << followed.dump();
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"), std::vector<std::string>{"1"});
  EXPECT_EQ(count_of(a.process->output(), "lost contact"), 0u) << a.process->output();

  // B already holds other work of A's under a request id: A's dispatch of that id is a conflict
  // there, answered as one, and tried nowhere else. (A, busy and now on its battery, still ranks
  // below B while B runs that work.)
  ASSERT_TRUE(call(a, "GET", "/api/interaction/phone-policy?battery_pct=50&plugged=0"));
  const std::string new_token =
      column(a, "SELECT value FROM settings WHERE key = 'peer_token_" + b.id + "'").at(0);
  const json theirs =
      json::parse(post_from(a.ns, tls_url(*net, 1, "/api/mesh/handoff/run"),
                            json{{"task", "earlier work"}, {"request_id", "req-c"}}, new_token),
                  nullptr, false);
  ASSERT_GT(theirs.value("job_id", int64_t{0}), 0) << theirs.dump();
  const json clash =
      call_json(a, "POST", "/api/mesh/handoff/dispatch",
                json{{"task", "other work"}, {"weight", "agentic"}, {"request_id", "req-c"}}.dump());
  EXPECT_EQ(clash.value("conflict", false), true) << clash.dump();
  EXPECT_EQ(clash.value("device_id", ""), b.id);
  EXPECT_EQ(clash.value("error", ""), "that request already names different work on this device");
  EXPECT_EQ(column(a, "SELECT state FROM mesh_delegations WHERE request_id = 'req-c'"),
            std::vector<std::string>{"asked"});

  // Work naming a key stays here, though B would take it: no secret crosses to another device.
  const auto inbox = column(b, "SELECT count(*) FROM mesh_delegated_inbox");
  const json keyed = call_json(
      a, "POST", "/api/mesh/handoff/dispatch",
      json{{"task", "upload the backups with api_key sk-live-0123456789abcdef"}, {"weight", "agentic"}}
          .dump());
  EXPECT_EQ(keyed.value("ran_here", false), true) << keyed.dump();
  EXPECT_EQ(keyed["placement"]["peers"].size(), 1u) << keyed.dump();
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"), inbox);
}

// B takes A's work, but neither the answer nor A's two admission questions get back: nobody knows
// what became of it, so A answers 202 and runs it nowhere. Asked again, A asks B first, finds the
// job and follows it.
TEST_F(MeshSync, WorkWhoseFateIsUnknownIsRunNowhereUntilThePeerIsAskedAgain) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  TempDir tools;
  const std::map<std::string, std::string> a_env{{"PATH", path_with_gpu_at(tools.path() / "bin", 97)},
                                                 {"SIVO_HANDOFF_POLL_MS", "200"}};
  nodes.push_back(start_mesh_node(*net, 0, a_env));
  nodes.push_back(start_mesh_node(*net, 1, {{"PATH", path_with_gpu_at(tools.path() / "idle", 0)}}));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  AnswerEatingRelay relay(net->ns(1), net->address(1), 18102, net->address(1), kPort, 2);
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(reach_through(a, a_env, {{&b, net->base_url(1, 18102)}},
                            [&] { return pair_by_code(*net, b, 1, a).value("ok", false) == true; }));

  const json work{{"task", "index the photo library"}, {"weight", "agentic"}, {"request_id", "req-u1"}};
  // 8 s for the answer that never comes, two admission questions of 3 s each.
  const auto first = [&] {
    InNamespace inside(a.ns);
    return http_send(kPort, "POST", "/api/mesh/handoff/dispatch",
                     {{"Content-Type", "application/json"}, {"x-sivo-local-key", a.key}}, work.dump(), 40s);
  }();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 202) << first->body;
  const json lost = json::parse(first->body, nullptr, false);
  EXPECT_EQ(lost.value("unresolved", false), true) << lost.dump();
  EXPECT_EQ(lost.value("device_id", ""), b.id);
  EXPECT_NE(lost.value("error", "").find("did not answer"), std::string::npos) << lost.dump();
  EXPECT_EQ(column(a, "SELECT state FROM mesh_delegations WHERE request_id = 'req-u1'"),
            std::vector<std::string>{"unresolved"});
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"), std::vector<std::string>{"1"});
  EXPECT_EQ(call_json(a, "GET", "/api/swarm/jobs").dump().find("index the photo library"), std::string::npos)
      << "nothing runs on A";

  const json found = call_json(a, "POST", "/api/mesh/handoff/dispatch", work.dump());
  EXPECT_EQ(found.value("ran_here", true), false) << found.dump();
  EXPECT_EQ(found.value("remote_job_id", int64_t{0}),
            std::stoll(column(b, "SELECT job_id FROM mesh_delegated_inbox").at(0)));
  EXPECT_EQ(found["placement"], json::object());
  // Followed to B's end.
  EXPECT_TRUE(wait_until(
      [&] {
        return column(a, "SELECT state FROM mesh_delegations WHERE request_id = 'req-u1'") ==
               std::vector<std::string>{"finished"};
      },
      20s))
      << a.process->output();
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"), std::vector<std::string>{"1"});
}

// A restarted while it followed B's run, with B unpaired meanwhile: the follow is given up with a
// line in the job, which ends interrupted, and the hand-off is unresolved.
TEST_F(MeshSync, AFollowResumedAfterItsPeerWasUnpairedIsGivenUp) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  GatedLane lane(net->ns(1));
  ASSERT_TRUE(lane.server);
  TempDir tools;
  const std::map<std::string, std::string> a_env{{"PATH", path_with_gpu_at(tools.path() / "bin", 97)},
                                                 {"SIVO_HANDOFF_POLL_MS", "200"},
                                                 {"SIVO_HANDOFF_RESUME_DELAY_SECS", "1"}};
  nodes.push_back(start_mesh_node(*net, 0, a_env));
  nodes.push_back(
      start_mesh_node(*net, 1, {{"PATH", path_with_gpu_at(tools.path() / "idle", 0)}}, lane.server->port()));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  const json sent = call_json(a, "POST", "/api/mesh/handoff/dispatch",
                              json{{"task", "sort the invoices"}, {"weight", "agentic"}}.dump());
  ASSERT_EQ(sent.value("ran_here", true), false) << sent.dump();
  const int64_t mirror = sent.value("job_id", int64_t{0});
  a.process.reset();
  ASSERT_TRUE(write_node_rows(
      a, "DELETE FROM settings WHERE key IN ('peer_token_" + b.id + "', 'peer_endpoint_" + b.id + "')"));
  ASSERT_TRUE(restart_node(a, {}));
  ASSERT_TRUE(
      a.process->wait_for_line("[Handoff] job " + std::to_string(mirror) +
                                   " was running on node1 and this device is no longer paired with it",
                               20s))
      << a.process->output();
  const json job = job_of(a, mirror);
  EXPECT_EQ(job.value("status", ""), "interrupted") << job.dump();
  EXPECT_EQ(events_holding(job, "not paired with this device any more"), 1u) << job.dump();
  EXPECT_EQ(column(a, "SELECT state FROM mesh_delegations"), std::vector<std::string>{"unresolved"});
}

// An interface folder as the kernel shows one: a device behind it and its hardware address.
std::filesystem::path interface_root(const std::filesystem::path& dir, const std::string& mac) {
  std::filesystem::create_directories(dir / "eth0" / "device");
  std::ofstream(dir / "eth0" / "address") << mac << "\n";
  return dir;
}

// A UDP socket on port 9 of a namespace, where wake frames arrive.
int wake_listener(const std::string& ns) {
  InNamespace inside(ns);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(9);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// B, plugged in and wakeable, is asleep (its node stopped) when busy A dispatches: A sends the
// 102-byte frame for B's address to port 9 of B's network, B comes up, and A asks it. When B is
// later gone for good, A's job ends interrupted.
TEST_F(MeshSync, ASleepingPluggedPeerIsWokenWithItsFrameAndThenAsked) {
  net = std::make_unique<MeshNetwork>(2);
  ASSERT_EQ(net->failure(), "");
  TempDir tools;
  const std::map<std::string, std::string> a_env{{"PATH", path_with_gpu_at(tools.path() / "bin", 97)},
                                                 {"SIVO_HANDOFF_POLL_MS", "200"},
                                                 {"SIVO_HANDOFF_WAKE_WAIT_SECS", "40"},
                                                 {"SIVO_HANDOFF_FOLLOW_GIVE_UP_SECS", "2"}};
  const std::string mac = "00:1a:2b:3c:4d:5e";
  const std::map<std::string, std::string> b_env{
      {"SIVO_NET_CLASS_ROOT", interface_root(tools.path() / "net", mac).string()},
      {"PATH", path_with_gpu_at(tools.path() / "idle", 0)}};
  // B's run waits on its lane for as long as the test lasts.
  GatedLane lane(net->ns(1));
  ASSERT_TRUE(lane.server);
  nodes.push_back(start_mesh_node(*net, 0, a_env));
  nodes.push_back(start_mesh_node(*net, 1, b_env, lane.server->port()));
  ASSERT_NE(nodes[0], nullptr);
  ASSERT_NE(nodes[1], nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  // A's mesh status keeps what B last told of its power.
  ASSERT_TRUE(wait_until(
      [&] {
        const json status = probed_status(a);
        return status.dump().find(mac) != std::string::npos;
      },
      30s))
      << probed_status(a).dump();
  b.process.reset();
  const int udp = wake_listener(b.ns);
  ASSERT_GE(udp, 0);

  auto dispatched = std::async(std::launch::async, [&] {
    InNamespace inside(a.ns);
    return http_send(kPort, "POST", "/api/mesh/handoff/dispatch",
                     {{"Content-Type", "application/json"}, {"x-sivo-local-key", a.key}},
                     json{{"task", "render the garden plan"}, {"weight", "agentic"}}.dump(), 90s);
  });
  std::string frame;
  for (int i = 0; i < 30 && frame.empty(); ++i) {
    char buf[512];
    const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
    if (n > 0) frame.assign(buf, static_cast<size_t>(n));
  }
  ::close(udp);
  ASSERT_EQ(frame.size(), 102u) << a.process->output();
  EXPECT_EQ(frame.substr(0, 6), std::string(6, '\xff'));
  const std::string address("\x00\x1a\x2b\x3c\x4d\x5e", 6);
  for (int r = 0; r < 16; ++r) EXPECT_EQ(frame.substr(6 + static_cast<size_t>(r) * 6, 6), address) << r;

  ASSERT_TRUE(restart_node(b, b_env));
  const auto answer = dispatched.get();
  ASSERT_TRUE(answer.has_value()) << a.process->output();
  const json sent = json::parse(answer->body, nullptr, false);
  EXPECT_EQ(sent.value("ran_here", true), false) << sent.dump() << a.process->output();
  EXPECT_EQ(sent.value("ran_on", ""), "node1");
  EXPECT_NE(a.process->output().find("\"state\":\"woken\""), std::string::npos) << a.process->output();
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"), std::vector<std::string>{"1"});

  // B goes away for good while its run goes on: once it has been out of reach for the window, A's
  // job says so and ends interrupted, and nobody knows what became of the work.
  const int64_t mirror = sent.value("job_id", int64_t{0});
  ASSERT_TRUE(wait_until([&] { return events_holding(job_of(a, mirror), "handoff_origin") == 1; }, 20s));
  b.process.reset();
  ASSERT_TRUE(wait_until([&] { return job_of(a, mirror).value("status", "") == "interrupted"; }, 20s))
      << job_of(a, mirror).dump() << a.process->output();
  EXPECT_EQ(events_holding(job_of(a, mirror), "lost_contact"), 1u);
  EXPECT_EQ(column(a, "SELECT state || ':' || note FROM mesh_delegations"),
            std::vector<std::string>{"unresolved:unresolved"});
  EXPECT_TRUE(a.process->wait_for_line("lost contact with node1 while it was running this", 10s))
      << a.process->output();
  EXPECT_EQ(count_of(a.process->output(), "lost contact with node1 while it was running this"), 1u);
}

// Five pieces over A and its two idle peers: the first and the fourth stay on A, the others go to
// B and C in turn; C's answer is eaten on the way, and A asks C before running that piece itself.
// Work A is best placed for stays on A.
TEST_F(MeshSync, FiveChildrenFanOutOverTwoHelpersAndASilentHelperIsAskedFirst) {
  // Every node's GPU idle, whatever GPUs the machine running the test has.
  TempDir idle_tools;
  net = std::make_unique<MeshNetwork>(3);
  ASSERT_EQ(net->failure(), "");
  for (int i = 0; i < 3; ++i) {
    nodes.push_back(start_mesh_node(*net, i, {{"PATH", path_with_gpu_at(idle_tools.path(), 0)}}));
    ASSERT_NE(nodes.back(), nullptr) << "node " << i << " did not start";
  }
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  MeshNode& c = node(2);
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  AnswerEatingRelay relay(net->ns(2), net->address(2), 18101, net->address(2), kPort);
  ASSERT_TRUE(relay.ok());
  ASSERT_TRUE(reach_through(a, {}, {{&c, net->base_url(2, 18101)}},
                            [&] { return pair_by_code(*net, c, 2, a).value("ok", false) == true; }));

  // Idle and plugged in, A scores above its idle peers (its own bonus): the work stays here,
  // written down as it is queued, and a repeat is answered from that.
  const json work{{"goal", "tidy the downloads folder"}, {"weight", "light"}, {"request_id", "req-here"}};
  const json kept = call_json(a, "POST", "/api/mesh/handoff/dispatch", work.dump());
  EXPECT_EQ(kept.value("ran_here", false), true) << kept.dump();
  EXPECT_EQ(kept["placement"]["home"], nullptr);
  EXPECT_EQ(kept["placement"]["peers"].size(), 3u);
  const int64_t local = kept.value("job_id", int64_t{0});
  ASSERT_GT(local, 0);
  EXPECT_EQ(job_of(a, local).value("prompt", ""), "tidy the downloads folder");
  EXPECT_EQ(events_holding(job_of(a, local), "ran_here"), 1u);
  const json repeat = call_json(a, "POST", "/api/mesh/handoff/dispatch", work.dump());
  EXPECT_EQ(repeat.value("already_placed", false), true) << repeat.dump();
  EXPECT_EQ(repeat.value("ran_here", false), true);
  EXPECT_EQ(repeat["job_id"], local);
  EXPECT_EQ(column(a, "SELECT state FROM mesh_delegations WHERE request_id = 'req-here'"),
            std::vector<std::string>{"ran_here"});
  EXPECT_EQ(call(a, "POST", "/api/mesh/handoff/dispatch", R"({"task":"  "})")->status, 400);

  const json children = json::array({"one", "two", "three", "four", "five"});
  const json out = call_json(
      a, "POST", "/api/mesh/handoff/fanout",
      json{{"children", json::array({"one", 3, "two", "  ", "three", "four", "five"})}, {"weight", "light"}}
          .dump());
  ASSERT_EQ(out.value("ok", false), true) << out.dump() << a.process->output();
  ASSERT_EQ(out["helpers"].size(), 2u) << out.dump();
  ASSERT_EQ(out["children"].size(), 5u);
  std::vector<std::string> here;
  for (size_t i = 0; i < 5; ++i) {
    const json& child = out["children"][i];
    EXPECT_EQ(child["task"], children[i]);
    if (child.value("ran_here", false))
      here.push_back(child["task"]);
    else
      EXPECT_EQ(child["answer"].value("accepted", false), true) << child.dump();
  }
  EXPECT_EQ(here, (std::vector<std::string>{"one", "four"})) << out.dump();
  EXPECT_TRUE(relay.ate_one());
  // The first helper (equal scores keep the peer list's order) takes the second and fifth pieces.
  const bool b_first = out["helpers"][0].value("device_id", "") == b.id;
  EXPECT_EQ(column(b, "SELECT count(*) FROM mesh_delegated_inbox"),
            std::vector<std::string>{b_first ? "2" : "1"});
  EXPECT_EQ(column(c, "SELECT count(*) FROM mesh_delegated_inbox"),
            std::vector<std::string>{b_first ? "1" : "2"});
  EXPECT_TRUE(a.process->wait_for_line("did not answer the offer", 10s)) << a.process->output();
  EXPECT_EQ(count_of(a.process->output(), "did not answer the offer"), 1u) << a.process->output();
  EXPECT_EQ(call_json(a, "POST", "/api/mesh/handoff/fanout", R"({"children":[1," "]})").value("error", ""),
            "children is required");
}

// A device's other address that only its route file remembers (B's owner connected to A there
// directly; the pairing recorded the first): once A answers only there, B, started again, finds A
// at that stored route, because the pairing is pinned to A's key and A shows it there.
TEST_F(MeshSync, ARestartedNodeReachesItsPeerByARouteItsRouteFileKept) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const std::string second = "10.77.0.102";
  ASSERT_EQ(std::system(("ip -n " + shell_quoted(a.ns) + " addr add " + second + "/24 dev eth0").c_str()), 0);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  const std::string first_url = net->base_url(0, kPort);
  const std::string second_url = "http://" + second + ":" + std::to_string(kPort);
  const json connected = call_json(b, "POST", "/api/mesh/connect", json{{"endpoint", second_url}}.dump());
  ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
  const json routes = json::parse(read_file_bytes(b.data / "mesh_routes.json"), nullptr, false);
  ASSERT_EQ(routes[a.id], json::array({first_url, second_url})) << routes.dump();
  // What the pairing itself recorded names the first address alone.
  const std::string endpoint_key = "SELECT value FROM settings WHERE key = 'peer_endpoint_" + a.id + "'";
  ASSERT_EQ(column(b, endpoint_key), std::vector<std::string>{first_url});
  EXPECT_EQ(column(b, "SELECT value FROM settings WHERE key = 'peer_routes_" + a.id + "'"),
            std::vector<std::string>{json::array({first_url}).dump()});

  // B stops; A loses its first address; B starts again with only its files to go by.
  b.process.reset();
  const std::string first_host = first_url.substr(7, first_url.rfind(':') - 7);
  // The second address outlives the first (by default the kernel drops it with the first).
  ASSERT_EQ(std::system(("ip netns exec " + shell_quoted(a.ns) +
                         " sysctl -q -w net.ipv4.conf.eth0.promote_secondaries=1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ip -n " + shell_quoted(a.ns) + " addr del " + first_host + "/24 dev eth0").c_str()), 0);
  ASSERT_TRUE(restart_node(b, {}));
  const int64_t conv =
      call_json(a, "POST", "/api/conversations", R"({"title":"By the stored route"})").value("id", int64_t{0});
  ASSERT_GT(conv, 0);
  const std::string line = "[Mesh] " + a.id + " reached at " + second_url + " after " + first_url +
                           " stopped answering; using that route";
  ASSERT_TRUE(wait_until([&] { return b.process->output().find(line) != std::string::npos; }, 40s))
      << b.process->output();
  ASSERT_TRUE(eventually([&] {
    return column(b, "SELECT title FROM conversations") == std::vector<std::string>{"By the stored route"};
  }));
  EXPECT_EQ(column(b, endpoint_key), std::vector<std::string>{second_url});
}

// ---- What a pairing is worth: one live credential per device, over TLS alone once pinned, bound
// to the key its code names, kept through a password change, and a code no one client can end.

std::string peer_token_of(const MeshNode& holder, const MeshNode& peer) {
  const auto stored = column(holder, "SELECT value FROM settings WHERE key = 'peer_token_" + peer.id + "'");
  return stored.empty() ? std::string() : stored.at(0);
}

// The HTTP status of a log pull from `from`'s namespace to the node at `to`'s address, as `scheme`
// ("http" or "https": TLS 1.3, the node's self-signed key taken as it is) with `token`.
std::string pull_status(const MeshNetwork& net, const MeshNode& from, int to, const std::string& scheme,
                        const std::string& token) {
  const std::string url =
      scheme + "://" + net.address(to) + ":" + std::to_string(kPort) + "/api/sync/pull?since=0";
  return command_output("ip netns exec " + shell_quoted(from.ns) +
                        " curl -s -k --tlsv1.3 -o /dev/null -w '%{http_code}' -m 15 -H " +
                        shell_quoted("Authorization: Bearer " + token) + " " + shell_quoted(url));
}

TEST_F(MeshSync, PairingAgainEndsTheEarlierTokensAndAPinnedTokenPassesOnlyOverTls) {
  start(2);
  MeshNode& a = node(0);  // types the code
  MeshNode& b = node(1);  // shows it
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  const std::string first_for_b = peer_token_of(a, b);  // what A presents to B
  const std::string first_for_a = peer_token_of(b, a);
  ASSERT_FALSE(first_for_b.empty());
  ASSERT_FALSE(first_for_a.empty());

  struct Case {
    const char* what;
    const MeshNode* from;
    int to;
    const char* scheme;
    const std::string* token;
    const char* status;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases)
      EXPECT_EQ(pull_status(*net, *c.from, c.to, c.scheme, *c.token), c.status) << c.what;
  };
  check({
      {"A to B over TLS", &a, 1, "https", &first_for_b, "200"},
      {"A to B in clear", &a, 1, "http", &first_for_b, "401"},
      {"B to A over TLS", &b, 0, "https", &first_for_a, "200"},
      {"B to A in clear", &b, 0, "http", &first_for_a, "401"},
  });
  // On the node's own machine, directly, the bytes cross no wire: the token passes in clear there.
  EXPECT_EQ(call(b, "GET", "/api/sync/pull?since=0", "", first_for_b)->status, 200);
  EXPECT_NE(post_from(a.ns, net->base_url(1, kPort) + "/api/mesh/handoff/run", json{{"task", "x"}}, first_for_b)
                .find("only over the encrypted connection"),
            std::string::npos)
      << "every route refuses it in clear, not only the log";
  EXPECT_TRUE(b.process->wait_for_line("[Auth] a paired device's token came from " + net->address(0), 5s));
  EXPECT_EQ(b.process->output().find(first_for_b), std::string::npos) << "the token is never logged";

  // The devices pair again: each holds one live credential of the other, the new one.
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  const std::string second_for_b = peer_token_of(a, b);
  const std::string second_for_a = peer_token_of(b, a);
  ASSERT_NE(second_for_b, first_for_b);
  ASSERT_NE(second_for_a, first_for_a);
  check({
      {"A's earlier token at B", &a, 1, "https", &first_for_b, "401"},
      {"A's new token at B", &a, 1, "https", &second_for_b, "200"},
      {"B's earlier token at A", &b, 0, "https", &first_for_a, "401"},
      {"B's new token at A", &b, 0, "https", &second_for_a, "200"},
  });
  EXPECT_EQ(column(b, "SELECT count(*) FROM device_grants WHERE audience = 'peer' AND revoked_at = 0 AND "
                      "device_id = '" + a.id + "'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(column(a, "SELECT count(*) FROM device_grants WHERE audience = 'peer' AND revoked_at = 0 AND "
                      "device_id = '" + b.id + "'"),
            std::vector<std::string>{"1"});
}

// A machine on the network that answers where the code holder was said to be: its ping names its
// own node key (or none) and its port shows that key over TLS, and it takes any code. It counts
// what it was asked.
class ImpostorHolder {
 public:
  ImpostorHolder(const std::string& ns, const std::string& address, bool names_key) {
    std::array<uint8_t, 32> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x5a + 3 * i);
    if (names_key) node_id_ = node_id_of(seed);
    auto identity = http::make_self_signed_identity(seed, "impostor");
    if (!identity) return;
    auto context = http::make_tls13_server_context(*identity);
    if (!context) return;
    InNamespace inside(ns);
    if (!inside.ok()) return;
    auto socket = http::bind_listen_socket(address, kPort);
    if (!socket || !socket->set_non_blocking()) return;
    auto acceptor = http::take_over_listener(io_, std::move(*socket), "impostor listener");
    if (!acceptor) return;
    http::ServerOptions options;
    options.tls = *context;
    auto handler = std::make_shared<const http::Handler>([this](http::Request& r) { return answer(r); });
    boost::asio::co_spawn(io_, http::serve_listener(std::move(*acceptor), handler, std::move(options)),
                          boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    ok_ = true;
  }
  ~ImpostorHolder() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int pings() const { return pings_.load(); }
  int codes() const { return codes_.load(); }

 private:
  static std::string node_id_of(const std::array<uint8_t, 32>& seed) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::array<uint8_t, 32> raw{};
    size_t n = raw.size();
    EVP_PKEY_get_raw_public_key(key, raw.data(), &n);
    EVP_PKEY_free(key);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : raw) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 15]);
    }
    return hex;
  }
  boost::asio::awaitable<http::Response> answer(http::Request& request) {
    json body = json::object();
    if (request.path == "/api/ping") {
      ++pings_;
      body = {{"ok", true}};
      if (!node_id_.empty()) body["node_id"] = node_id_;
    } else if (request.path == "/api/mesh/pair/connect") {
      ++codes_;
      body = {{"ok", true}, {"device_id", "impostor"}, {"device_name", "Impostor"}, {"token", "a.b.c"}};
      if (!node_id_.empty()) body["node_id"] = node_id_;
    } else {
      body = {{"ok", true}};
    }
    co_return http::Response::json(200, body.dump());
  }

  boost::asio::io_context io_{1};
  std::thread thread_;
  std::string node_id_;
  std::atomic<int> pings_{0};
  std::atomic<int> codes_{0};
  bool ok_ = false;
};

TEST_F(MeshSync, ACodeGoesOnlyToTheDeviceWhoseKeyItNames) {
  net = std::make_unique<MeshNetwork>(4);
  ASSERT_EQ(net->failure(), "");
  nodes.push_back(start_mesh_node(*net, 0));
  nodes.push_back(start_mesh_node(*net, 1));
  for (const auto& n : nodes) ASSERT_NE(n, nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const std::string b_node_id = call_json(b, "GET", "/api/ping").value("node_id", "");
  ASSERT_EQ(b_node_id.size(), 64u);
  const json generated = call_json(b, "POST", "/api/mesh/pair/generate", "{}");
  const std::string code = generated.value("code", "");
  // Six secret digits, a dash and four that name B's key.
  ASSERT_FALSE(code.empty()) << generated.dump();
  EXPECT_EQ(code.size(), 11u) << code;
  EXPECT_EQ(code.find('-'), 6u) << code;
  EXPECT_EQ(code.find_first_not_of("0123456789", 7), std::string::npos) << code;

  // Whoever answers at the address A is given, with its own key or none, never sees the code.
  struct Case {
    const char* what;
    int at;  // the namespace it answers in
    bool names_key;
  } cases[] = {{"a machine showing a key of its own", 2, true}, {"a machine naming no key", 3, false}};
  for (const Case& c : cases) {
    ImpostorHolder impostor(net->ns(c.at), net->address(c.at), c.names_key);
    ASSERT_TRUE(impostor.ok()) << c.what;
    const json refused = call_json(a, "POST", "/api/mesh/pair/connect",
                                   json{{"code", code}, {"endpoint", net->base_url(c.at, kPort)}}.dump());
    EXPECT_EQ(refused.value("ok", true), false) << c.what << ": " << refused.dump();
    EXPECT_GE(impostor.pings(), 1) << c.what << ": A asked who is there";
    EXPECT_EQ(impostor.codes(), 0) << c.what << ": the code reached it";
    EXPECT_TRUE(column(a, "SELECT value FROM settings WHERE key = 'peer_token_impostor'").empty()) << c.what;
  }

  // The six secret digits alone name no key: A refuses them before asking anyone, and B does not
  // take them sent on as a device's (what a machine that heard them typed for it would do).
  const json six = call_json(a, "POST", "/api/mesh/pair/connect",
                             json{{"code", code.substr(0, 6)}, {"endpoint", net->base_url(1, kPort)}}.dump());
  EXPECT_EQ(six.value("ok", true), false) << six.dump();
  EXPECT_NE(six.value("error", "").find("the whole pairing code"), std::string::npos) << six.dump();
  const json relayed = json::parse(post_from(net->ns(2), net->base_url(1, kPort) + "/api/mesh/pair/connect",
                                             {{"code", code.substr(0, 6)},
                                              {"forwarded", true},
                                              {"device_id", "relay"},
                                              {"device_name", "relay"},
                                              {"port", kPort}}),
                                   nullptr, false);
  EXPECT_EQ(relayed.value("ok", true), false) << relayed.dump();
  EXPECT_FALSE(relayed.contains("token")) << relayed.dump();
  EXPECT_TRUE(column(b, "SELECT value FROM settings WHERE key LIKE 'peer_token_%' AND value <> ''").empty());

  // Typed with B's address, the same code pairs with B, pinned to the key it names.
  const json paired = call_json(a, "POST", "/api/mesh/pair/connect",
                                json{{"code", code}, {"endpoint", net->base_url(1, kPort)}}.dump());
  ASSERT_EQ(paired.value("ok", false), true) << paired.dump() << a.process->output();
  EXPECT_EQ(paired.value("key_confirmed", false), true);
  EXPECT_EQ(column(a, "SELECT value FROM settings WHERE key = 'peer_node_id_" + b.id + "'"),
            std::vector<std::string>{b_node_id});
}

TEST_F(MeshSync, APasswordChangeLeavesThePairingSyncingBothWays) {
  start(2);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const json registered =
      call_json(b, "POST", "/auth/register", R"({"username":"sam","password":"a long pass phrase"})");
  const std::string session = registered.value("token", "");
  ASSERT_FALSE(session.empty()) << registered.dump();
  ASSERT_EQ(call(b, "GET", "/api/conversations", "", session)->status, 200);
  ASSERT_EQ(pair_by_code(*net, b, 1, a).value("ok", false), true);
  const auto reaches = [&](MeshNode& from, MeshNode& to, const std::string& title) {
    if (call_json(from, "POST", "/api/conversations", json{{"title", title}}.dump()).value("id", int64_t{0}) <= 0)
      return false;
    return eventually([&] {
      const auto titles = column(to, "SELECT title FROM conversations");
      return std::ranges::find(titles, title) != titles.end();
    });
  };
  ASSERT_TRUE(reaches(b, a, "Before the change, B to A"));
  ASSERT_TRUE(reaches(a, b, "Before the change, A to B"));

  const json changed = call_json(b, "POST", "/auth/change-password",
                                 R"({"current_password":"a long pass phrase","new_password":"another long phrase"})");
  ASSERT_EQ(changed.value("ok", false), true) << changed.dump();
  // The change ended B's sessions: the token of the sign-up is refused now.
  EXPECT_EQ(call(b, "GET", "/api/conversations", "", session)->status, 401);
  // The pairing is no session: each device's token still works at the other, and rows keep
  // travelling both ways.
  EXPECT_EQ(pull_status(*net, a, 1, "https", peer_token_of(a, b)), "200");
  EXPECT_TRUE(reaches(b, a, "After the change, B to A")) << a.process->output();
  EXPECT_TRUE(reaches(a, b, "After the change, A to B")) << b.process->output();
}

TEST_F(MeshSync, WrongCodesFromOneClientCloseTheCodeToItAloneAndTheDeviceMeantForItPairs) {
  net = std::make_unique<MeshNetwork>(3);
  ASSERT_EQ(net->failure(), "");
  nodes.push_back(start_mesh_node(*net, 0));
  nodes.push_back(start_mesh_node(*net, 1));
  for (const auto& n : nodes) ASSERT_NE(n, nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const std::string guesser = net->ns(2);  // another machine on the network
  const std::string code = call_json(b, "POST", "/api/mesh/pair/generate", "{}").value("code", "");
  ASSERT_FALSE(code.empty());
  const std::string wrong = code.starts_with("000000") ? "111111" : "000000";
  const std::string connect = net->base_url(1, kPort) + "/api/mesh/pair/connect";
  const auto guess = [&](const std::string& sent) {
    return json::parse(post_from(guesser, connect, {{"code", sent}, {"forwarded", true}}), nullptr, false);
  };
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(guess(wrong).value("error", ""), "Invalid or expired pairing code") << i;
  EXPECT_EQ(guess(wrong).value("error", ""), "Too many attempts — pairing code invalidated. Generate a new code.");
  // Closed to the guesser: even the right code gets it nothing now.
  const json late = guess(code);
  EXPECT_EQ(late.value("ok", true), false) << late.dump();
  EXPECT_FALSE(late.contains("token"));
  const auto events = column(b, "SELECT value FROM settings WHERE key = 'security_events'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("pairing code closed to " + net->address(2)), std::string::npos) << events[0];

  // The device the code was shown for still pairs with it.
  const json paired = call_json(a, "POST", "/api/mesh/pair/connect",
                                json{{"code", code}, {"endpoint", net->base_url(1, kPort)}}.dump());
  EXPECT_EQ(paired.value("ok", false), true) << paired.dump() << b.process->output();
  EXPECT_FALSE(peer_token_of(a, b).empty());
}


// Many clients together still get only twenty wrong codes: four machines' five each end the code,
// and then the right code pairs nobody.
TEST_F(MeshSync, TwentyWrongCodesFromAnyClientsEndTheCode) {
  net = std::make_unique<MeshNetwork>(6);
  ASSERT_EQ(net->failure(), "");
  nodes.push_back(start_mesh_node(*net, 0));
  nodes.push_back(start_mesh_node(*net, 1));
  for (const auto& n : nodes) ASSERT_NE(n, nullptr);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  const std::string code = call_json(b, "POST", "/api/mesh/pair/generate", "{}").value("code", "");
  ASSERT_FALSE(code.empty());
  const std::string wrong = code.starts_with("000000") ? "111111" : "000000";
  const std::string connect = net->base_url(1, kPort) + "/api/mesh/pair/connect";
  std::vector<std::string> last_answers;
  for (int guesser = 2; guesser <= 5; ++guesser) {
    std::string last;
    for (int i = 1; i <= 5; ++i)
      last = json::parse(post_from(net->ns(guesser), connect, {{"code", wrong}, {"forwarded", true}}), nullptr,
                         false)
                 .value("error", "");
    last_answers.push_back(last);
  }
  EXPECT_EQ(last_answers, std::vector<std::string>(4, "Too many attempts — pairing code invalidated. Generate a new code."));
  EXPECT_EQ(column(b, "SELECT value FROM settings WHERE key = 'pair_code'"), std::vector<std::string>{""});
  const auto events = column(b, "SELECT value FROM settings WHERE key = 'security_events'");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("pairing code invalidated after 20 failed attempts"), std::string::npos) << events[0];
  const json late = call_json(a, "POST", "/api/mesh/pair/connect",
                              json{{"code", code}, {"endpoint", net->base_url(1, kPort)}}.dump());
  EXPECT_EQ(late.value("ok", true), false) << late.dump();
  EXPECT_TRUE(peer_token_of(a, b).empty());
}


// The digests each device keeps of the account's chats name the conversation as every device
// knows it (where it began and its id there), never a device's own row number: three devices whose
// local ids differ hold the same digest keys, each holding the digest of the conversation it names.
TEST_F(MeshSync, ChatDigestsAreKeyedByTheSyncedConversationOnEveryDevice) {
  start(3);
  MeshNode& a = node(0);
  MeshNode& b = node(1);
  MeshNode& c = node(2);
  ASSERT_EQ(pair_by_code(*net, a, 0, b).value("ok", false), true);
  ASSERT_EQ(pair_by_code(*net, b, 1, c).value("ok", false), true);
  struct Chat {
    MeshNode* home;
    std::string title;
    int64_t id = 0;  // on its home
  };
  // Two begin on A, one on B, one on C: the copies take other local numbers on each device.
  std::vector<Chat> chats = {{&a, "Garden"}, {&a, "Taxes"}, {&b, "Recipes"}, {&c, "Travel"}};
  for (Chat& chat : chats) {
    chat.id = call_json(*chat.home, "POST", "/api/conversations", json{{"title", chat.title}}.dump())
                  .value("id", int64_t{0});
    ASSERT_GT(chat.id, 0) << chat.title;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(
          call(*chat.home, "POST", "/api/conversations/" + std::to_string(chat.id) + "/messages",
               json{{"role", "user"}, {"content", "about " + chat.title + " " + std::to_string(i)}}.dump()));
  }
  const auto user_messages = [](const MeshNode& n) {
    return column(n, "SELECT count(*) FROM messages WHERE role = 'user'");
  };
  ASSERT_TRUE(wait_until(
      [&] {
        const std::vector<std::string> all{"12"};
        return user_messages(a) == all && user_messages(b) == all && user_messages(c) == all;
      },
      30s));
  // The digests are written once per start.
  for (MeshNode* n : {&a, &b, &c}) ASSERT_TRUE(restart_node(*n, {})) << n->process->output();
  std::vector<std::string> want_keys;
  for (const Chat& chat : chats)
    want_keys.push_back("convo_digest_" + chat.home->id + "_" + std::to_string(chat.id));
  std::sort(want_keys.begin(), want_keys.end());
  const auto keys_of = [](const MeshNode& n) {
    return column(n, "SELECT key FROM memory WHERE key LIKE 'convo\\_digest\\_%' ESCAPE '\\' ORDER BY key");
  };
  EXPECT_TRUE(wait_until(
      [&] { return keys_of(a) == want_keys && keys_of(b) == want_keys && keys_of(c) == want_keys; }, 30s))
      << "A: " << json(keys_of(a)).dump() << "\nB: " << json(keys_of(b)).dump()
      << "\nC: " << json(keys_of(c)).dump() << "\nwanted: " << json(want_keys).dump();
  // Each key holds the digest of the conversation it names, on every device.
  for (const Chat& chat : chats)
    for (MeshNode* n : {&a, &b, &c}) {
      const auto value = column(*n, "SELECT value FROM memory WHERE key = 'convo_digest_" + chat.home->id +
                                        "_" + std::to_string(chat.id) + "'");
      ASSERT_EQ(value.size(), 1u) << chat.title;
      EXPECT_EQ(value.at(0).rfind("CHAT \"" + chat.title + "\"", 0), 0u) << value.at(0);
      EXPECT_NE(value.at(0).find("): about " + chat.title + " 0"), std::string::npos) << value.at(0);
    }
}

}  // namespace
}  // namespace sivo::e2e
