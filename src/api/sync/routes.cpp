#include "api/sync/routes.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "api/common/route_deps.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "db/stores/peer_links.h"
#include "db/stores/scheduled_tasks.h"
#include "db/stores/sync_conversation_map.h"
#include "db/stores/sync_log.h"
#include "db/stores/sync_snapshot.h"
#include "db/stores/users.h"
#include "http/query_params.h"
#include "mesh/local_peer_info.h"
#include "mesh/peer_pull.h"
#include "mesh/sync_apply.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"

namespace sivo::api::sync {
namespace {

namespace asio = boost::asio;
using common::with_deps;
using nlohmann::json;

using common::json_answer;

// GET /api/sync: this device and the peers it knows.
http::Response sync_status(http::Request&, const SyncDeps& deps) {
  json devices = json::array();
  for (const sivo::mesh::PeerInfo& peer : deps.mesh_peers->peers())
    devices.push_back(sivo::mesh::peer_info_to_json(peer));
  const bool connected = !devices.empty();
  return json_answer(
      200, json{{"ok", true},
                {"connected", connected},
                {"this_device", sivo::mesh::peer_info_to_json(
                                    sivo::mesh::build_local_peer_info(deps.device_id, deps.device_name))},
                {"devices", std::move(devices)}});
}

// GET /api/sync/pull?since=N: one page of the account's changes after N.
http::Response sync_pull(http::Request& request, const SyncDeps& deps) {
  const http::QueryParams query(request.query);
  const int64_t since = query.get_int("since").value_or(0);
  const int64_t account = current_account_id(&request.context);
  auto page = db::read_sync_log_page(*deps.database, account, since);
  if (!page) return json_answer(200, json{{"error", page.error().message}});
  int64_t last_seq = since;
  if (!page->empty() && page->back()["seq"].is_number_integer())
    last_seq = page->back()["seq"].get<int64_t>();
  const int64_t tail = std::max(db::max_sync_log_seq(*deps.database, account).value_or(last_seq), last_seq);
  // A follower whose cursor lies below the oldest kept row has missed pruned rows: it sees that here.
  const int64_t oldest = db::oldest_sync_log_seq(*deps.database).value_or(0);
  sivo::mesh::name_conversation_homes(*deps.database, &request.context, deps.device_id, *page);
  json changes = json::array();
  for (json& change : *page) changes.push_back(std::move(change));
  return json_answer(200, json{{"ok", true},
                               {"changes", std::move(changes)},
                               {"last_seq", last_seq},
                               {"tail", tail},
                               {"oldest_seq", oldest}});
}

// The name of the account the snapshot is for: the device's sign-in name is the owner's, and
// another account is shown only its own.
std::string account_username(db::Database& db, const RequestContext* ctx) {
  const int64_t account = current_account_id(ctx);
  if (account == kOwnerAccountId) return db::get_setting(db, ctx, kOwnerAccountId, "username").value_or("");
  return db::find_username(db, account).value_or("");
}

json list_or_empty(const Result<json>& read) { return read && read->is_array() ? *read : json::array(); }

// GET /api/sync/full: the account's current state and the first page of its log.
http::Response sync_full(http::Request& request, const SyncDeps& deps) {
  db::Database& db = *deps.database;
  const RequestContext* ctx = &request.context;
  const http::QueryParams query(request.query);
  // The requested conversation counts only when it reads as an id above 0 (0: none).
  int64_t wanted =
      query.get_int("conversation_id").or_else([&] { return query.get_int("conv_id"); }).value_or(0);
  if (wanted < 1) wanted = 0;
  const int64_t limit = std::clamp<int64_t>(query.get_int("limit").value_or(20), 1, 200);
  const int64_t message_limit =
      std::clamp<int64_t>(query.get_int("message_limit").value_or(wanted ? 120 : 40), 1, 1000);

  json listed = json::array();
  bool has_more = false;
  if (auto page = db::list_conversations_page(db, ctx, limit, std::nullopt)) {
    listed = page->items;
    has_more = page->has_more;
  }
  if (wanted) {
    const bool present =
        std::ranges::any_of(listed, [&](const json& c) { return c.value("id", int64_t{0}) == wanted; });
    if (!present)
      if (auto found = db::get_conversation_summary(db, ctx, wanted)) listed.push_back(*found);
  }
  json conversations = json::array();
  for (const json& c : listed) {
    const int64_t id = c.value("id", int64_t{0});
    json entry{{"id", id},
               {"title", c.contains("title") && c["title"].is_string() ? c["title"] : json("New Chat")},
               {"updated_at", c.contains("updated_at") ? c["updated_at"] : json()}};
    entry["messages"] = id >= 1 ? list_or_empty(db::recent_messages(db, id, message_limit)) : json::array();
    entry["operator_sessions"] = id >= 1 ? list_or_empty(db::get_operator_sessions(db, id)) : json::array();
    entry["operator_events"] = id >= 1 ? list_or_empty(db::get_operator_events(db, id)) : json::array();
    conversations.push_back(std::move(entry));
  }
  auto setting = [&](const char* key, const char* fallback) {
    return db::get_setting(db, ctx, kOwnerAccountId, key).value_or(fallback);
  };
  // The endpoint this device is reached at is not the account's business: it stays out.
  json snapshot{{"conversations", std::move(conversations)},
                {"conversations_has_more", has_more},
                {"conversations_total", db::count_chat_conversations(db, ctx)},
                {"memory", db::list_account_memory_for_sync(db, ctx, 1000)},
                {"tasks", list_or_empty(db::list_scheduled_tasks(db, ctx))},
                {"notes", db::read_json_list_setting(db, ctx, "notes_v1")},
                {"reminders", db::read_json_list_setting(db, ctx, "reminders_v1")},
                {"settings",
                 {{"active_model", setting("active_model", "")},
                  {"chat_context_mode", setting("chat_context_mode", "max")},
                  {"username", account_username(db, ctx)}}}};
  const int64_t account = current_account_id(ctx);
  json changes = json::array();
  if (auto page = db::read_sync_log_page(db, account, 0))
    for (json& change : *page) changes.push_back(std::move(change));
  int64_t last_seq = 0;
  if (auto max = db::max_sync_log_seq(db, account))
    last_seq = *max;
  else if (!changes.empty())
    last_seq = changes.back().value("seq", int64_t{0});
  return json_answer(200, json{{"ok", true},
                               {"snapshot", std::move(snapshot)},
                               {"changes", std::move(changes)},
                               {"last_seq", last_seq}});
}

mesh::SyncApplier applier_for(const SyncDeps& deps, const RequestContext* ctx) {
  return sivo::mesh::SyncApplier{*deps.database, ctx, *deps.clock, deps.device_id};
}

// POST /api/sync/push: applies a batch another device of the account recorded.
asio::awaitable<http::Response> sync_push(http::Request& request, const SyncDeps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json parsed = std::move(std::get<json>(body));
  sivo::mesh::PushBatch batch = sivo::mesh::read_push_body(parsed);
  // A paired device's changes come from the device its grant names, whatever the body says: a
  // device that named another would add to, rename or delete the conversations mapped from it.
  if (auto device = server::auth::peer_token_device(deps.keys(), request.headers)) batch.source = *device;
  if (auto refusal = push_over_limit(deps, batch.changes.size()))
    co_return json_answer(413, json{{"ok", false}, {"error", *refusal}});
  auto work = [&] {
    return sivo::mesh::apply_sync_changes(applier_for(deps, &request.context), batch.source, batch.changes)
        .to_json();
  };
  json answer = co_await server::run_blocking_work(deps.blocking_pool, std::move(work));
  co_return json_answer(200, answer);
}

std::string first_chars(std::string_view text, size_t count) {
  size_t cut = 0;
  for (size_t n = 0; cut < text.size() && n < count; ++n) {
    const auto c = static_cast<unsigned char>(text[cut]);
    cut += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return std::string(text.substr(0, std::min(cut, text.size())));
}

// After a finished turn: the peer's log holds the turn, so it is pulled before the views hear of it.
asio::awaitable<void> mirror_follow_up(std::shared_ptr<const SyncDeps> deps, RequestContext ctx,
                                       std::string origin, int64_t local_id, json frame) {
  auto work = [&]() -> std::string {
    const int64_t account = current_account_id(&ctx);
    for (const db::PeerLink& link : db::list_peer_links(*deps->database)) {
      if (link.account_id != account || link.device_id != origin) continue;
      const sivo::mesh::SyncApplier applier = applier_for(*deps, &ctx);
      const std::string key = std::to_string(account) + ":" + origin;
      if (!deps->mesh_sync->begin_pull(key))
        return fmt::format("[Mirror] done from {}: a pull of it is running", origin);
      const sivo::mesh::PullResult pulled =
          sivo::mesh::pull_peer_changes({*deps->http_client, applier, *deps->mesh_sync}, link);
      deps->mesh_sync->end_pull(key);
      return fmt::format("[Mirror] done from {}: pulled {} rows for conversation {}", origin, pulled.applied,
                         local_id);
    }
    return fmt::format(
        "[Mirror] done from {}, which holds our token but is not paired here; conversation {} fills in "
        "on the next sweep",
        origin, local_id);
  };
  const std::string line = co_await server::run_blocking_work(deps->blocking_pool, std::move(work));
  log::out(line);
  (void)deps->app_events.send(std::move(frame));
}

// POST /api/sync/mirror: a live event of a conversation running on another device of the account.
asio::awaitable<http::Response> sync_mirror(http::Request& request, std::shared_ptr<const SyncDeps> deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const json parsed = std::move(std::get<json>(body));
  const std::string origin(text::trim(parsed.is_object() && parsed.value("origin_device", json()).is_string()
                                          ? parsed["origin_device"].get<std::string>()
                                          : ""));
  const int64_t cid = parsed.is_object() && parsed.value("cid", json()).is_number_integer()
                          ? parsed["cid"].get<int64_t>()
                          : 0;
  const json event = parsed.is_object() ? parsed.value("event", json()) : json();
  if (cid < 1 || origin.empty() || !event.is_object())
    co_return json_answer(
        400, json{{"ok", false}, {"error", "a mirror frame needs origin_device, cid and an event object"}});
  if (origin == deps->device_id) co_return json_answer(200, json{{"ok", true}, {"skipped", "own frame"}});
  const std::string type = event.value("type", json()).is_string() ? event["type"].get<std::string>() : "";

  auto work = [&]() -> Result<int64_t> {
    db::Database& db = *deps->database;
    const RequestContext* ctx = &request.context;
    if (auto known = db::lookup_synced_conversation(db, ctx, origin, cid)) return *known;
    const json home_device = event.value("home_device", json());
    const json home_cid = event.value("home_cid", json());
    if (home_device.is_string() && home_device.get<std::string>() == deps->device_id &&
        home_cid.is_number_integer() && home_cid.get<int64_t>() >= 1) {
      const int64_t home = home_cid.get<int64_t>();
      auto owned = db::conversation_belongs_to_account(db, ctx, home);
      if (owned && *owned) {
        // The peer holds a copy of our conversation: an alias, so ours still began here.
        (void)db::remember_conversation_alias(db, ctx, origin, cid, home);
        log::out(fmt::format("[Mirror] peer {} conversation {} is our conversation {}", origin, cid, home));
        return home;
      }
    }
    std::string title;
    if (type == "user_message_mirror" && event.value("content", json()).is_string())
      title = first_chars(text::trim(event["content"].get<std::string>()), 40);
    if (title.empty()) title = "Shared conversation";
    auto created = db::insert_conversation_row(db, ctx, title);
    if (!created) return std::unexpected(created.error());
    (void)db::remember_synced_conversation(db, ctx, origin, cid, *created);
    log::out(
        fmt::format("[Mirror] opened conversation {} for peer {} conversation {}", *created, origin, cid));
    return *created;
  };
  const Result<int64_t> local = co_await server::run_blocking_work(deps->blocking_pool, std::move(work));
  if (!local) co_return json_answer(500, json{{"ok", false}, {"error", local.error().message}});

  // The frame reaches this account's views of the conversation; origin 0 is no local connection.
  json frame{
      {"type", "mirror"}, {"cid", *local},           {"origin", 0},
      {"event", event},   {"origin_device", origin}, {"account_id", current_account_id(&request.context)}};
  if (type == "done") {
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, mirror_follow_up(deps, request.context, origin, *local, std::move(frame)),
                   [](std::exception_ptr error) {
                     if (!error) return;
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log::err(std::string("[Mirror] follow-up failed: ") + e.what());
                     }
                   });
  } else {
    (void)deps->app_events.send(std::move(frame));
  }
  co_return json_answer(200, json{{"ok", true}, {"cid", *local}});
}

}  // namespace

std::optional<std::string> push_over_limit(const SyncDeps& deps, size_t changes) {
  if (changes <= deps.push_max_changes) return std::nullopt;
  return fmt::format("a sync push holds at most {} changes and this one holds {}; send it in parts",
                     deps.push_max_changes, changes);
}

server::RouteTable routes(SyncDeps deps) {
  auto shared = std::make_shared<const SyncDeps>(std::move(deps));
  const auto peer = server::RouteAccess::peer;
  const auto blocking = server::RouteRuns::blocking;
  server::RouteTable table = {
      {.method = "GET",
       .path = "/api/sync",
       .aliases = {"/chat/sync", "/sync"},
       .handler = [shared](http::Request& r, server::AppState&) -> asio::awaitable<http::Response> {
         co_return sync_status(r, *shared);
       },
       .runs = blocking,  // the GPU probe may take up to 3 s
       .access = peer},
      {.method = "GET",
       .path = "/api/sync/pull",
       .aliases = {"/sync/pull"},
       .handler = [shared](http::Request& r, server::AppState&) -> asio::awaitable<http::Response> {
         co_return sync_pull(r, *shared);
       },
       .runs = blocking,
       .access = peer},
      {.method = "GET",
       .path = "/api/sync/full",
       .aliases = {"/sync/full"},
       .handler = [shared](http::Request& r, server::AppState&) -> asio::awaitable<http::Response> {
         co_return sync_full(r, *shared);
       },
       .runs = blocking,
       .access = peer},
      {.method = "POST",
       .path = "/api/sync/push",
       .aliases = {"/sync/push"},
       .handler = with_deps(shared, sync_push),
       .access = peer,
       .body_limit = shared->push_max_bytes},
      {.method = "POST",
       .path = "/api/sync/mirror",
       .handler = [shared](http::Request& r, server::AppState&) { return sync_mirror(r, shared); },
       .access = peer},
  };
  for (server::RouteRow& row : sync_socket_routes(shared)) table.push_back(std::move(row));
  return table;
}

}  // namespace sivo::api::sync
