#include "background/conversation_mirror.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/http_reason.h"
#include "core/json.h"
#include "core/log.h"
#include "db/stores/sync_conversation_map.h"
#include "http/async_fetch.h"
#include "mesh/mesh_sync_state.h"
#include "mesh/peer_client.h"
#include "server/app_state.h"
#include "server/blocking_work.h"
#include "server/paired_peer_list.h"

namespace sivo::background {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr size_t kQueueFrames = 256;
constexpr size_t kMaxForwarders = 64;
constexpr size_t kMaxHomeEntries = 512;
constexpr auto kPeerListFreshness = std::chrono::seconds(20);
constexpr auto kDeliveryLimit = std::chrono::seconds(6);

struct PeerQueue {
  std::mutex mutex;
  std::deque<std::pair<mesh::PairedPeer, std::string>> items;  // the peer as listed, the frame text
  bool running = false;
};

std::string base_of(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

asio::awaitable<void> deliver(std::shared_ptr<server::AppState> state, const mesh::PairedPeer& peer,
                              std::string frame) {
  mesh::MirrorPeerHealth& health = state->mesh_sync->mirror_health;
  if (health.paused(peer.device_id, state->auth.clock->steady_now())) co_return;
  HttpRequest request =
      mesh::peer_request(*state->http_client, peer.base_url, peer.token, "POST", "/api/sync/mirror",
                         std::chrono::duration_cast<std::chrono::milliseconds>(kDeliveryLimit));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(frame);
  auto reply = co_await http::fetch_awaitable(*state->http_client, std::move(request));
  const std::string base = base_of(peer.base_url);
  if (reply && reply->head.status >= 200 && reply->head.status < 300) {
    if (health.note_success(peer.device_id))
      log::out(fmt::format("[Mirror] peer {} at {} answers again; its mirror frames resume", peer.device_id,
                           base));
    co_return;
  }
  const std::string why =
      reply ? fmt::format("answered {} {}", reply->head.status, http_reason_phrase(reply->head.status))
            : "was unreachable: " + reply.error().message;
  const auto failure = health.note_failure(peer.device_id, state->auth.clock->steady_now());
  if (!failure.paused_now) {
    if (health.log_allowed(peer.device_id, state->auth.clock->steady_now()))
      log::out(fmt::format("[Mirror] peer {} at {} {}; its live view waits for the next pull", peer.device_id,
                           base, why));
  } else if (failure.announce) {
    log::out(
        fmt::format("[Mirror] peer {} at {} {}; 3 failures in a row, its mirror frames pause for {} s (the "
                    "pause grows to 10 min until it answers)",
                    peer.device_id, base, why, failure.pause.count()));
  }
}

// Sends the peer's frames one at a time in queue order, then ends; the dispatcher starts it again
// for the next frame.
asio::awaitable<void> peer_mirror_forwarder(std::shared_ptr<server::AppState> state,
                                            std::shared_ptr<PeerQueue> queue) {
  while (true) {
    std::pair<mesh::PairedPeer, std::string> item;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->items.empty()) {
        queue->running = false;
        co_return;
      }
      item = std::move(queue->items.front());
      queue->items.pop_front();
    }
    co_await deliver(state, item.first, std::move(item.second));
  }
}

struct Dispatcher {
  std::shared_ptr<server::AppState> state;
  std::map<std::pair<int64_t, int64_t>, std::optional<std::pair<std::string, int64_t>>> homes;
  std::map<std::string, std::shared_ptr<PeerQueue>> queues;
};

asio::awaitable<void> dispatch(Dispatcher& d, const json& received) {
  server::AppState& state = *d.state;
  if (!received.is_object() || received.value("type", json()) != "mirror") co_return;
  const auto cid_it = received.find("cid");
  if (cid_it == received.end() || !cid_it->is_number_integer() || cid_it->get<int64_t>() < 1) co_return;
  // Another device's frame goes no further: its peers are not even listed.
  if (auto origin = received.find("origin_device");
      origin != received.end() && origin->is_string() && origin->get<std::string>() != state.device_id)
    co_return;
  const int64_t cid = cid_it->get<int64_t>();
  const auto account_it = received.find("account_id");
  const int64_t account = account_it != received.end() && account_it->is_number_integer()
                              ? account_it->get<int64_t>()
                              : kOwnerAccountId;

  auto listing = server::list_peer_endpoints_cached(state, kPeerListFreshness, account);
  const std::vector<mesh::PairedPeer> peers = co_await std::move(listing);
  if (peers.empty()) co_return;

  if (d.homes.size() > kMaxHomeEntries) d.homes.clear();
  const auto home_key = std::make_pair(account, cid);
  if (!d.homes.contains(home_key)) {
    std::shared_ptr<db::Database> database = state.database;
    auto look = [database, account, cid] {
      RequestContext ctx;
      ctx.account_id = account;
      return db::synced_conversation_origin(*database, &ctx, cid);
    };
    d.homes[home_key] = co_await server::run_blocking_work(state, std::move(look));
  }
  const auto frame = mirror_frame_for_peers(received, state.device_id, d.homes[home_key]);
  if (!frame) co_return;
  const std::string text = dump_json(*frame);

  if (d.queues.size() > kMaxForwarders) d.queues.clear();
  const auto executor = co_await asio::this_coro::executor;
  for (const mesh::PairedPeer& peer : peers) {
    if (state.mesh_sync->mirror_health.paused(peer.device_id, state.auth.clock->steady_now())) continue;
    std::shared_ptr<PeerQueue>& queue = d.queues[std::to_string(account) + ":" + peer.device_id];
    if (!queue) queue = std::make_shared<PeerQueue>();
    bool start = false;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->items.size() >= kQueueFrames) {
        // The same once-a-minute allowance per peer as its delivery failures' lines.
        if (state.mesh_sync->mirror_health.log_allowed(peer.device_id, state.auth.clock->steady_now()))
          log::out(
              fmt::format("[Mirror] peer {} is not keeping up; dropping a frame, the next pull fills the gap",
                          peer.device_id));
        continue;
      }
      queue->items.emplace_back(peer, text);
      if (!queue->running) queue->running = start = true;
    }
    if (start) asio::co_spawn(executor, peer_mirror_forwarder(d.state, queue), asio::detached);
  }
}

}  // namespace

std::optional<json> mirror_frame_for_peers(const json& received, std::string_view own_device_id,
                                           const std::optional<std::pair<std::string, int64_t>>& home) {
  if (!received.is_object() || received.value("type", json()) != "mirror") return std::nullopt;
  // A frame that came from another device is not sent on again: it would go round in a loop.
  if (auto origin = received.find("origin_device");
      origin != received.end() && origin->is_string() && origin->get<std::string>() != own_device_id)
    return std::nullopt;
  const auto cid = received.find("cid");
  if (cid == received.end() || !cid->is_number_integer() || cid->get<int64_t>() < 1) return std::nullopt;
  json frame = received;
  frame.erase("account_id");  // the peer's token names the account there
  frame["origin_device"] = std::string(own_device_id);
  if (home) {
    frame["home_device"] = home->first;
    frame["home_cid"] = home->second;
    // The receiving device reads the home from the event, where a live view's frame carries it.
    if (frame["event"].is_object()) {
      frame["event"]["home_device"] = home->first;
      frame["event"]["home_cid"] = home->second;
    }
  }
  return frame;
}

boost::asio::awaitable<void> conversation_mirror_task(std::shared_ptr<server::AppState> state,
                                                      server::AppEventReceiver receiver) {
  Dispatcher d{state};
  while (true) {
    const server::AppEventReceived got = co_await receiver.recv();
    if (got.status == server::AppEventReceived::Status::closed) {
      state->app_event_internal_receivers.store(0);
      co_return;
    }
    if (got.status == server::AppEventReceived::Status::lagged) {
      log::out(
          fmt::format("[Mirror] forwarder fell {} frames behind; the next pull fills the gap", got.skipped));
      continue;
    }
    if (got.status != server::AppEventReceived::Status::event || !state->database) continue;
    co_await dispatch(d, got.event);
  }
}

}  // namespace sivo::background
