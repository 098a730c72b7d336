#include "mesh/peer_pull.h"

#include "mesh/peer_client.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <set>

#include "core/hash.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/sync_log.h"
#include "db/stores/sync_set_aside.h"

namespace sivo::mesh {
namespace {

using nlohmann::json;

constexpr int kMaxPages = 4000;
constexpr auto kFetchLimit = std::chrono::seconds(8);
constexpr auto kSnapshotLimit = std::chrono::seconds(30);
// Pulls in a row a change that does not apply holds the feed before it is set aside: long enough
// for what it waits for to arrive in order, short enough that nothing behind it waits for long.
constexpr int kPullsBeforeSetAside = 3;
// Set-aside changes tried again at the start of a pull.
constexpr int64_t kSetAsideRetries = 500;

std::string member_text(const json& change, const char* key) {
  auto it = change.find(key);
  if (it == change.end()) return {};
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

std::optional<int64_t> seq_of(const json& change) {
  auto it = change.find("seq");
  if (it == change.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string base_of(std::string_view url) {
  std::string base(text::trim(url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

int64_t read_cursor(const SyncApplier& a, const std::string& key) {
  const auto stored = db::get_setting(a.db, a.ctx, kOwnerAccountId, key);
  if (!stored) return 0;
  const std::string_view t = text::trim(*stored);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  return ec == std::errc() && end == t.data() + t.size() ? value : 0;
}

struct Fetched {
  bool transport_failed = false;
  int status = 0;
  std::optional<json> body;
};

Fetched fetch_json(HttpClient& client, const std::string& base, const std::string& path,
                   const std::string& token, std::chrono::milliseconds limit) {
  HttpRequest request = peer_request(client, base, token, "GET", path, limit);
  Fetched out;
  auto reply = client.fetch(std::move(request));
  if (!reply) {
    out.transport_failed = true;
    return out;
  }
  out.status = reply->head.status;
  if (auto parsed = parse_json(reply->body); parsed && parsed->is_object()) out.body = std::move(*parsed);
  return out;
}

// The conversation a forwarded change names on its origin (0 when it names none).
int64_t conversation_named(const json& change) {
  const json& data = change.value("data", json::object());
  for (const char* key : {"conversation_id", "conv_id"})
    if (auto it = data.find(key); it != data.end() && it->is_number_integer()) return it->get<int64_t>();
  if (change.value("table", json()) == "conversations")
    if (auto it = data.find("id"); it != data.end() && it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

std::string held_key(int64_t account, const db::PeerLink& peer) {
  return std::to_string(account) + "/" + peer.device_id;
}

// Tries the peer's set-aside changes again, oldest first; each that applies now (or is known here
// by now) is let go.
void retry_set_aside(const PeerPull& pull, const db::PeerLink& peer, int64_t account) {
  const SyncApplier& a = pull.applier;
  auto waiting = db::read_set_aside_changes(a.db, account, peer.device_id, kSetAsideRetries);
  if (!waiting || waiting->empty()) return;
  int64_t applied = 0;
  for (const db::SetAsideChange& kept : *waiting) {
    const SyncApplyOutcome outcome =
        apply_sync_changes(a, peer.device_id, json::array({kept.change}), ApplyMode::stop_at_failure);
    if (outcome.stopped) continue;
    if (db::drop_set_aside_change(a.db, kept.id)) ++applied;
  }
  if (applied > 0)
    log::out(fmt::format("[Sync] peer {}: {} set-aside change(s) applied now", peer.device_id, applied));
}

struct ForwardOutcome {
  int64_t applied = 0;
  std::optional<int64_t> stopped_at;  // the peer's seq of the change the feed is held at
};

// Keeps a change that has held the feed long enough (or whose conversation already waits with
// another set-aside change) aside; false when it is to hold the feed still.
bool set_aside_if_due(const PeerPull& pull, const db::PeerLink& peer, int64_t account, const json& change,
                      int64_t seq, const std::string& why) {
  const SyncApplier& a = pull.applier;
  const std::string origin = member_text(change, "origin_device");
  const int64_t conversation = conversation_named(change);
  const int held = pull.state.note_held_change(held_key(account, peer), seq);
  if (held < kPullsBeforeSetAside && !db::conversation_has_set_aside_changes(a.db, account, origin, conversation))
    return false;
  const db::SetAsidePlace place{account, peer.device_id, seq, origin, conversation};
  const auto kept = db::set_aside_sync_change(a.db, place, change, why);
  if (!kept) return false;
  pull.state.clear_held_change(held_key(account, peer));
  log::err(fmt::format(
      "[Sync] WARNING: peer {} change seq {} ({} {}) does not apply: {}; it is set aside (tried again at each "
      "pull) and the changes after it go on",
      peer.device_id, seq, member_text(change, "table"), member_text(change, "op"), why));
  if (*kept > 0)
    log::err(fmt::format("[Sync] WARNING: peer {}: {} older set-aside change(s) let go (at most {} are kept)",
                         peer.device_id, *kept, db::kMaxSetAsidePerPeer));
  return true;
}

// Applies the forwarded changes in order. A change that does not apply holds the feed (the cursor
// stays before it) for a few pulls, then is set aside and the changes after it apply.
ForwardOutcome apply_forwarded(const PeerPull& pull, const db::PeerLink& peer, int64_t account,
                               const json& forward, const std::vector<int64_t>& seqs) {
  ForwardOutcome out;
  size_t from = 0;
  while (from < forward.size()) {
    json part(forward.begin() + static_cast<std::ptrdiff_t>(from), forward.end());
    const SyncApplyOutcome outcome =
        apply_sync_changes(pull.applier, peer.device_id, part, ApplyMode::stop_at_failure);
    out.applied += outcome.applied;
    for (const SyncApplyOutcome::Failure& bad : outcome.malformed)
      log::err(fmt::format("[Sync] WARNING: peer {} change seq {} ({}) can never apply and is passed: {}",
                           peer.device_id, seqs.at(from + bad.index), member_text(part[bad.index], "table"),
                           bad.error));
    if (!outcome.stopped) {
      pull.state.clear_held_change(held_key(account, peer));
      return out;
    }
    const size_t at = from + outcome.stopped->index;
    if (!set_aside_if_due(pull, peer, account, forward[at], seqs.at(at), outcome.stopped->error)) {
      out.stopped_at = seqs.at(at);
      log::err(fmt::format(
          "[Sync] WARNING: peer {} change seq {} ({} {}) did not apply: {}; the cursor stays at {} "
          "and the change is tried again on the next pull",
          peer.device_id, seqs.at(at), member_text(forward[at], "table"), member_text(forward[at], "op"),
          outcome.stopped->error, seqs.at(at) - 1));
      return out;
    }
    from = at + 1;
  }
  return out;
}

}  // namespace

uint64_t sync_entry_fingerprint(const json& change) {
  std::string fed;
  for (const char* key : {"seq", "table", "row_id", "op", "at", "data"}) {
    fed += member_text(change, key);
    fed.push_back('\xff');
  }
  return hash::siphash13_zero_key(fed);
}

std::pair<json, int64_t> drop_changes_already_here(const json& incoming, const std::vector<json>& own) {
  std::set<uint64_t> here;
  for (const json& change : own) here.insert(sync_entry_fingerprint(change));
  json kept = json::array();
  int64_t dropped = 0;
  if (!incoming.is_array()) return {kept, 0};
  for (const json& change : incoming) {
    if (here.contains(sync_entry_fingerprint(change))) {
      ++dropped;
      continue;
    }
    kept.push_back(change);
  }
  return {kept, dropped};
}

std::string sync_cursor_key(std::string_view device_id) {
  return "mesh_sync_cursor_" + std::string(device_id);
}

PullResult pull_peer_changes(const PeerPull& pull, const db::PeerLink& peer) {
  const SyncApplier& a = pull.applier;
  const int64_t account = current_account_id(a.ctx);
  const std::string cursor_key = sync_cursor_key(peer.device_id);
  const std::string base = base_of(peer.base_url);
  // The pairing's node id ties its token to the peer's key before the first page is asked.
  if (!peer.node_id.empty()) pin_peer_token(pull.client, peer.token, peer.node_id);
  int64_t cursor = read_cursor(a, cursor_key);
  PullResult result;
  auto save_cursor = [&] {
    (void)db::upsert_setting(a.db, a.ctx, kOwnerAccountId, cursor_key, std::to_string(cursor));
  };

  // A peer whose database is a copy of this one holds our rows under the same numbers: its cursor
  // starts at its tail instead of replaying our own history back to us.
  if (cursor == 0) {
    auto own = db::read_sync_log_page(a.db, account, 0);
    if (own && !own->empty() && seq_of(own->front()).value_or(0) >= 1) {
      const int64_t first = *seq_of(own->front());
      Fetched probe = fetch_json(pull.client, base, "/api/sync/pull?since=" + std::to_string(first - 1),
                                 peer.token, kFetchLimit);
      if (probe.body) {
        const json theirs = probe.body->value("changes", json::array());
        if (theirs.is_array() && !theirs.empty() && drop_changes_already_here(theirs, *own).second > 0) {
          const auto tail = probe.body->find("tail");
          if (tail != probe.body->end() && tail->is_number_integer() && tail->get<int64_t>() >= 1) {
            cursor = tail->get<int64_t>();
            log::out(
                fmt::format("[Sync] peer {} holds our rows from seq {} on (the two databases share an "
                            "origin); its cursor starts at its tail {} instead of replaying its history",
                            peer.device_id, first, cursor));
            save_cursor();
            return result;
          }
          // An older peer names no tail: its whole log is paged below, and what is already here is
          // skipped by its fingerprint.
          log::out(fmt::format("[Sync] peer {} holds our rows from seq {} on but reports no tail (older build); "
                               "replaying with every row already here skipped",
                               peer.device_id, first));
        }
      }
    }
  }

  retry_set_aside(pull, peer, account);
  for (int pages = 1; pages <= kMaxPages; ++pages) {
    Fetched page = fetch_json(pull.client, base, "/api/sync/pull?since=" + std::to_string(cursor),
                              peer.token, kFetchLimit);
    pull.state.mark_sync_failed(peer.device_id, page.transport_failed);
    if (page.transport_failed) break;
    if (page.status == 401) {
      if (pull.state.note_token_refused(peer.device_id))
        log::out("[Mesh] " + peer.device_id + " no longer accepts our token; the pairing offer is repeated");
      break;
    }
    if (!page.body) break;
    pull.state.clear_token_refused(peer.device_id);

    // Rows after the cursor that the peer no longer keeps cannot be paged: take its snapshot, then
    // follow its log from where the snapshot ends.
    const auto oldest = page.body->find("oldest_seq");
    if (oldest != page.body->end() && oldest->is_number_integer() && oldest->get<int64_t>() > cursor + 1) {
      if (result.snapshot) break;  // one snapshot per run
      log::out(
          fmt::format("[Sync] peer {} no longer keeps its rows after seq {} (its oldest is {}); catching "
                      "up from its snapshot",
                      peer.device_id, cursor, oldest->get<int64_t>()));
      Fetched full = fetch_json(pull.client, base, "/api/sync/full?limit=200&message_limit=1000", peer.token,
                                kSnapshotLimit);
      if (!full.body || full.body->value("ok", false) != true) break;
      const SyncApplyOutcome applied =
          apply_sync_snapshot(a, peer.device_id, full.body->value("snapshot", json::object()));
      result.applied += applied.applied;
      result.snapshot = true;
      const auto last = full.body->find("last_seq");
      if (last == full.body->end() || !last->is_number_integer()) break;
      // The snapshot's own first page is below the tail; the log is followed from the tail on.
      cursor = std::max(cursor, last->get<int64_t>());
      save_cursor();
      continue;
    }

    const json changes = page.body->value("changes", json::array());
    if (!changes.is_array() || changes.empty()) break;
    const size_t n = changes.size();
    int64_t newest = cursor;
    std::optional<int64_t> smallest;
    for (const json& change : changes)
      if (auto seq = seq_of(change)) {
        newest = std::max(newest, *seq);
        smallest = smallest ? std::min(*smallest, *seq) : *seq;
      }
    if (newest <= cursor) break;
    const int64_t from = smallest ? *smallest - 1 : cursor;
    auto own = db::read_sync_log_page(a.db, account, from);
    auto [remaining, dropped] = drop_changes_already_here(changes, own ? *own : std::vector<json>{});
    result.skipped += dropped;

    json forward = json::array();
    std::vector<int64_t> forward_seqs;  // each forwarded change's seq on the peer (the cursor's unit)
    for (const json& change : remaining) {
      const std::string device =
          change.value("device_id", json()).is_string() ? change["device_id"].get<std::string>() : "";
      // Changes that began here do not come back.
      if (device == a.own_device_id) continue;
      json data = json::object();
      if (auto it = change.find("data"); it != change.end()) {
        if (it->is_string()) {
          auto parsed = parse_json(it->get<std::string>());
          data = parsed ? std::move(*parsed) : json::object();
        } else if (!it->is_null()) {
          data = *it;
        }
      }
      // The peer's own rows name it; a row it relayed names the device where it began.
      const std::string origin = device.empty() || device == "local" ? peer.device_id : device;
      json forwarded{{"table", change.value("table", json())},
                     {"op", change.value("op", json())},
                     {"row_id", change.value("row_id", json())},
                     {"data", std::move(data)},
                     {"origin_device", origin},
                     {"origin_seq", change.value("origin_seq", change.value("seq", json(0)))},
                     {"hlc", change.value("hlc", json(0))}};
      // The peer names the home of a conversation it holds as a copy.
      for (const char* key : {"home_device", "home_cid"})
        if (auto it = change.find(key); it != change.end()) forwarded[key] = *it;
      forward.push_back(std::move(forwarded));
      forward_seqs.push_back(seq_of(change).value_or(cursor));
    }
    if (!forward.empty()) {
      const ForwardOutcome outcome = apply_forwarded(pull, peer, account, forward, forward_seqs);
      result.applied += outcome.applied;
      if (outcome.stopped_at) {
        // The change that failed and everything after it stay ahead of the cursor: the next pull
        // tries them again, in order (what applied before it is known by its origin and seq).
        cursor = std::max(cursor, *outcome.stopped_at - 1);
        save_cursor();
        result.stopped_at = outcome.stopped_at;
        break;
      }
    }
    cursor = newest;
    save_cursor();
    if (n < static_cast<size_t>(db::kSyncLogPageSize)) break;
  }
  if (result.skipped > 0)
    log::out(fmt::format("[Sync] peer {}: {} rows were already here and were not applied again",
                         peer.device_id, result.skipped));
  return result;
}

}  // namespace sivo::mesh
