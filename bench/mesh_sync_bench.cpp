// Mesh sync figures: how fast a device applies a paired device's log (10,000 messages of one
// conversation, written on A, served page by page from A's database by a stand-in of A's change
// feed on a loopback port, pulled and applied on B as the node's pull does), and what one mirror
// frame adds to a live token on the way to a peer (the frame made for peers and POSTed to a
// stand-in peer's mirror route on loopback, p50/p99 over 500 frames). The pull runs once more
// against the node's own listener, plain beside pinned HTTPS (the node key's certificate, the
// token tied to its node id), so the figures show what TLS between peers costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "background/conversation_mirror.h"
#include "core/http_client.h"
#include "core/testing/stub_http_server.h"
#include "core/testing/temp_dir.h"
#include "db/database.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/sync_log.h"
#include "db/stores/users.h"
#include "http/testing/loopback_test_server.h"
#include "mesh/node_tls.h"
#include "mesh/peer_client.h"
#include "mesh/peer_pull.h"

namespace {

using Steady = std::chrono::steady_clock;
using nlohmann::json;
using sivo::testing::StubConnection;
using sivo::testing::StubHttpServer;
using sivo::testing::StubRequest;

constexpr int kMessages = 10'000;
constexpr int kFrames = 500;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

std::shared_ptr<sivo::db::Database> open(const std::string& path) {
  auto db = sivo::db::Database::open(path);
  if (!db) {
    std::fprintf(stderr, "open failed: %s\n", db.error().message.c_str());
    std::exit(1);
  }
  return *db;
}

void sync_throughput(sivo::testing::TempDir& dir) {
  auto a = open(dir.file("a.db"));
  auto b = open(dir.file("b.db"));
  sivo::RequestContext owner;
  owner.account_id = sivo::db::get_or_create_user_id(*a, "owner").value();
  (void)sivo::db::get_or_create_user_id(*b, "owner");
  auto created = sivo::db::insert_conversation_row(*a, &owner, "Long chat");
  if (!created) {
    std::fprintf(stderr, "no conversation: %s\n", created.error().message.c_str());
    std::exit(1);
  }
  const int64_t conv = *created;
  for (int i = 0; i < kMessages; ++i)
    (void)sivo::db::append_chat_message_row(*a, conv, i % 2 ? "assistant" : "user",
                                            "message " + std::to_string(i) + " of the long chat",
                                            std::nullopt);
  auto logged = sivo::db::max_sync_log_seq(*a, owner.account_id);
  std::printf("sync: A's log holds rows up to seq %lld\n", static_cast<long long>(logged.value_or(-1)));
  // A's change feed, read from A's database as its pull route reads it.
  StubHttpServer feed([&](const StubRequest& r, StubConnection& c) {
    const int64_t since = std::stoll(r.target.substr(r.target.find("since=") + 6));
    auto page = sivo::db::read_sync_log_page(*a, owner.account_id, since);
    json changes = json::array();
    for (auto& change : page.value()) changes.push_back(std::move(change));
    c.send_response(200, "application/json",
                    json{{"ok", true}, {"changes", changes}, {"oldest_seq", 1}}.dump());
  });
  sivo::HttpClient client;
  sivo::mesh::MeshSyncState state;
  const sivo::mesh::SyncApplier applier{*b, &owner, sivo::SystemClock::instance(), "dev-b"};
  const auto start = Steady::now();
  const auto result = sivo::mesh::pull_peer_changes(
      {client, applier, state},
      {sivo::kOwnerAccountId, "dev-a", "http://127.0.0.1:" + std::to_string(feed.port()), "t"});
  const double ms = ms_since(start);
  std::printf("sync: %lld changes applied on B from A's log in %.0f ms: %.0f changes/s (%zu page requests)\n",
              static_cast<long long>(result.applied), ms, result.applied / (ms / 1000.0),
              feed.request_count());
}

// A's log pulled on B through the node's listener: plain HTTP, or the same port over TLS pinned to
// A's node key. Each run pulls into a fresh B.
void sync_over_the_node_port(sivo::testing::TempDir& dir) {
  auto a = open(dir.file("port-a.db"));
  sivo::RequestContext owner;
  owner.account_id = sivo::db::get_or_create_user_id(*a, "owner").value();
  const int64_t conv = sivo::db::insert_conversation_row(*a, &owner, "Long chat").value_or(0);
  for (int i = 0; i < kMessages; ++i)
    (void)sivo::db::append_chat_message_row(*a, conv, i % 2 ? "assistant" : "user",
                                            "message " + std::to_string(i) + " of the long chat",
                                            std::nullopt);
  auto tls = sivo::mesh::start_node_tls(dir.path() / "node-a", "node-a");
  if (!tls) {
    std::fprintf(stderr, "no TLS identity: %s\n", tls.error().message.c_str());
    std::exit(1);
  }
  sivo::http::ServerOptions options;
  options.tls = tls->context;
  sivo::http::testing::LoopbackTestServer feed;
  feed.start(
      [&](sivo::http::Request& r) -> boost::asio::awaitable<sivo::http::Response> {
        const int64_t since = std::stoll(r.query.substr(r.query.find("since=") + 6));
        auto page = sivo::db::read_sync_log_page(*a, owner.account_id, since);
        json changes = json::array();
        for (auto& change : page.value()) changes.push_back(std::move(change));
        co_return sivo::http::Response::json(200, json{{"ok", true}, {"changes", changes}, {"oldest_seq", 1}}.dump());
      },
      std::move(options));
  const std::string base = "http://127.0.0.1:" + std::to_string(feed.port());
  for (const bool pinned : {false, true}) {
    auto b = open(dir.file(pinned ? "port-b-pinned.db" : "port-b-plain.db"));
    (void)sivo::db::get_or_create_user_id(*b, "owner");
    sivo::HttpClient client;
    sivo::mesh::MeshSyncState state;
    const sivo::mesh::SyncApplier applier{*b, &owner, sivo::SystemClock::instance(), "dev-b"};
    sivo::db::PeerLink link{sivo::kOwnerAccountId, "dev-a", base, "t", pinned ? tls->node_id : ""};
    const auto start = Steady::now();
    const auto result = sivo::mesh::pull_peer_changes({client, applier, state}, link);
    const double ms = ms_since(start);
    std::printf("sync over the node's port, %s: %lld changes in %.0f ms: %.0f changes/s\n",
                pinned ? "pinned HTTPS" : "plain HTTP", static_cast<long long>(result.applied), ms,
                result.applied / (ms / 1000.0));
  }
}

void mirror_latency() {
  StubHttpServer peer([](const StubRequest&, StubConnection& c) {
    c.send_response(200, "application/json", R"({"ok":true,"cid":1})");
  });
  sivo::HttpClient client;
  std::vector<double> samples;
  for (int i = 0; i < kFrames; ++i) {
    const json received{{"type", "mirror"},
                        {"cid", 7},
                        {"origin", 1},
                        {"account_id", 1},
                        {"event", {{"type", "token"}, {"content", "word" + std::to_string(i)}}}};
    const auto start = Steady::now();
    const auto frame = sivo::background::mirror_frame_for_peers(received, "dev-a", std::nullopt);
    sivo::HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/sync/mirror";
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    request.body = frame->dump();
    request.no_proxy = true;
    auto reply = client.fetch(std::move(request));
    samples.push_back(ms_since(start));
    if (!reply) std::fprintf(stderr, "frame %d failed\n", i);
  }
  std::sort(samples.begin(), samples.end());
  std::printf("mirror: one token event to a peer on loopback adds p50 %.2f ms, p99 %.2f ms (%d frames)\n",
              samples[samples.size() / 2], samples[samples.size() * 99 / 100], kFrames);
}

}  // namespace

int main() {
  sivo::testing::TempDir dir;
  sync_throughput(dir);
  sync_over_the_node_port(dir);
  mirror_latency();
  return 0;
}
