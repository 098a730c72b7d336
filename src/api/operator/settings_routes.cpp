#include "api/operator/settings_routes.h"

#include <variant>

#include "api/common/json_answer.h"
#include "api/common/json_body.h"
#include "chat/context/active_model.h"
#include "chat/state/feature_flags.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "db/stores/incidents.h"
#include "db/stores/sync_log.h"
#include "operator/door/model.h"
#include "server/app_state.h"
#include "server/auth/token_checks.h"
#include "server/blocking_work.h"
#include "server/notification_queue.h"

namespace sivo::api::operator_routes {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// The setting rows that the full settings view reads and that a change writes through.
constexpr std::string_view kSharedRowKeys[] = {
    "operator_model",
    "semantic_intent_model",
    "semantic_intent_port",
    "thinking_enabled",
    "chat_context_mode",
    "chat_context_window_override",
    "long_context_acceleration_window",
    "long_context_core_enabled",
    "long_context_effective_memory",
    "long_context_prefill_chunk_tokens",
    "long_context_cache_reuse_tokens",
    "project_dir",
    "kv_cache_type",
    "inference_limits",
    "auto_evict_idle_minutes",
    "media_cuda_visible_devices",
    "video_cuda_visible_devices",
    "theme",
};

// Rows that only the view reads.
constexpr std::string_view kViewOnlyRowKeys[] = {
    "autonomy_level",
};

// Rows that only a change writes through; the view answers them from the settings document.
constexpr std::string_view kChangeOnlyRowKeys[] = {
    "active_model",
    "agents",
    "chat_slots",
    "operator_lanes",
    "gpu_mode",
    "self_update_enabled",
    "self_update_watch_dirs",
    "memory_embeddings_enabled",
    "ngram_speculative_decoding",
    "self_extension_enabled",
    "proactive_enabled",
    // The origins of other ports the owner trusts (read when the node starts); the route is the
    // owner's alone, and the key is device-wide, so it never travels to another device.
    "trusted_origins",
};

bool in(std::string_view key, const auto& list) {
  for (const auto k : list)
    if (k == key) return true;
  return false;
}

RequestContext context_of(int64_t account) {
  RequestContext ctx;
  ctx.account_id = account;
  return ctx;
}

json app_settings(db::Database& db, int64_t account) {
  const RequestContext ctx = context_of(account);
  const auto stored = db::get_setting(db, &ctx, account, "app_settings");
  if (!stored) return json::object();
  json parsed = parse_json_or_discarded(*stored);
  return parsed.is_object() ? parsed : json::object();
}

awaitable<http::Response> get_settings(http::Request& request, server::AppState& state) {
  const int64_t account = request.context.account_id;
  const bool full = server::auth::require_device_user(server::auth::TokenKeys(state), request);
  const std::string active = co_await chat::resolve_active_model(state);
  auto view = [&state, account, full, active]() -> json {
    if (!state.database) return json{{"active_model", active}, {"theme", ""}};
    db::Database& db = *state.database;
    const RequestContext ctx = context_of(account);
    if (!full)
      return json{{"active_model", active},
                  {"theme", db::get_setting(db, &ctx, account, "theme").value_or("")}};
    json out = app_settings(db, account);
    out["active_model"] = active;
    auto read_rows = [&](const auto& keys) {
      for (const auto key : keys) {
        const auto row = db::get_setting(db, &ctx, account, key);
        if (!row) continue;
        out[std::string(key)] = text::trim(*row).empty() ? json(nullptr) : json(*row);
      }
    };
    read_rows(kSharedRowKeys);
    read_rows(kViewOnlyRowKeys);
    return out;
  };
  co_return common::json_answer(200, co_await server::run_blocking_work(state, view));
}

}  // namespace

std::string setting_text(const json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  if (value.is_string()) return value.get<std::string>();
  return dump_json(value);
}

void apply_settings_change(db::Database& db, db::SettingsKeyLocks& locks, const Clock& clock, int64_t account,
                           const std::string& device_id, const json& body, std::atomic<bool>* proactive) {
  std::vector<std::pair<std::string, json>> pairs;
  if (body.is_object()) {
    if (auto key = body.find("key"); key != body.end() && key->is_string())
      pairs.emplace_back(key->get<std::string>(), body.value("value", json(nullptr)));
    else
      for (const auto& [name, value] : body.items()) pairs.emplace_back(name, value);
  }
  const RequestContext ctx = context_of(account);
  std::vector<std::pair<std::string, json>> kept;
  {
    // The document is read, changed and written back whole: two changes at once keep each other's keys.
    const auto held = locks.lock({account, "app_settings"});
    json document = app_settings(db, account);
    for (const auto& [key, value] : pairs) {
      document[key] = value;
      // The one mirroring rule of the node's settings (it logs a refused agents list itself).
      if (operator_::may_mirror_setting(key, value)) kept.emplace_back(key, value);
    }
    (void)db::upsert_setting(db, &ctx, account, "app_settings", dump_json(document));
  }
  for (const auto& [key, value] : kept) {
    if (in(key, kSharedRowKeys) || in(key, kChangeOnlyRowKeys)) {
      (void)db::upsert_setting(db, &ctx, account, key, setting_text(value));
      if (key == "proactive_enabled" && proactive != nullptr) {
        const std::string text(text::ascii_lower(text::trim(setting_text(value))));
        proactive->store(!(text == "0" || text == "false" || text == "off" || text == "no"));
      }
    }
    if (db::is_device_wide_setting(key)) continue;
    const json data = {{"key", key}, {"value", setting_text(value)}};
    (void)db::append_sync_log(db, clock, account, "settings", 0, "UPSERT", dump_json(data), device_id);
  }
}

namespace {

awaitable<http::Response> post_settings(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto change = [&state, account = request.context.account_id, body = std::get<json>(std::move(parsed))] {
    if (state.database)
      apply_settings_change(*state.database, state.auth.settings_locks, *state.auth.clock, account,
                            state.device_id, body, &state.proactive_enabled);
    return true;
  };
  (void)co_await server::run_blocking_work(state, change);
  co_return common::json_answer(200, json{{"ok", true}});
}

awaitable<http::Response> get_feature_flags(http::Request&, server::AppState& state) {
  auto read = [&state] {
    return state.database ? chat::load_feature_flags(*state.database) : chat::FeatureFlags{};
  };
  const chat::FeatureFlags flags = co_await server::run_blocking_work(state, read);
  co_return http::Response::json(200, chat::serialize_feature_flags(flags).dump());
}

awaitable<http::Response> post_feature_flags(http::Request& request, server::AppState& state) {
  if (auto refusal = server::auth::require_local_host_or_auth(server::auth::TokenKeys(state), request))
    co_return common::json_answer(401, *refusal);
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto change = [&state, body = std::get<json>(std::move(parsed))]() -> Result<chat::FeatureFlags> {
    if (!state.database) return fail("no database");
    chat::FeatureFlags flags = chat::load_feature_flags(*state.database);
    auto take = [&body](const char* name, bool& flag) {
      if (!body.is_object()) return;
      const auto it = body.find(name);
      if (it != body.end() && it->is_boolean()) flag = it->get<bool>();
    };
    take("zevozu", flags.zevozu);
    take("proactive", flags.proactive);
    take("coordinator_mode", flags.coordinator_mode);
    take("auto_continue", flags.auto_continue);
    take("history_snip", flags.history_snip);
    take("token_budget", flags.token_budget);
    const std::string text = chat::serialize_feature_flags(flags).dump();
    if (auto stored = db::upsert_setting(*state.database, nullptr, kOwnerAccountId, "feature_flags", text);
        !stored)
      return std::unexpected(stored.error());
    return flags;
  };
  const Result<chat::FeatureFlags> changed = co_await server::run_blocking_work(state, change);
  if (!changed) co_return http::Response::text(500, changed.error().message);
  co_return http::Response::json(200, chat::serialize_feature_flags(*changed).dump());
}

awaitable<http::Response> get_client_features(http::Request&, server::AppState&) {
  json out = json::object();
  for (const char* name : {"markdown", "code_execution", "voice", "tts", "attachments", "search", "operator",
                           "swarm", "image_gen", "video_gen", "p2p", "scheduler"})
    out[name] = true;
  co_return common::json_answer(200, out);
}

std::string friction_message(const std::string& kind, const std::string& page, const std::string& target) {
  if (kind == "rage_tap") return "Rage taps on " + target + " (" + page + ")";
  if (kind == "dead_tap") return "Dead control: " + target + " (" + page + ")";
  if (kind == "nav_loop") return "Navigation loop on " + page;
  if (kind == "jserror") return "JS error on " + page;
  if (kind == "long_stall") return "UI stall on " + page;
  return "Friction (" + kind + ") on " + page;
}

awaitable<http::Response> post_friction(http::Request& request, server::AppState& state) {
  auto parsed = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&parsed)) co_return std::move(*refusal);
  auto record = [&state, body = std::get<json>(std::move(parsed))] {
    size_t recorded = 0;
    if (!state.database || !body.is_object() || !body.contains("events") || !body["events"].is_array())
      return recorded;
    const json& events = body["events"];
    for (size_t i = 0; i < events.size() && i < 40; ++i) {
      const json& event = events[i];
      auto text_of = [&event](const char* key, std::string fallback) {
        if (!event.is_object()) return fallback;
        const auto it = event.find(key);
        return it != event.end() && it->is_string() ? it->get<std::string>() : fallback;
      };
      const std::string kind(text::trim(text_of("kind", "")));
      if (kind.empty()) continue;
      const std::string page = text_of("page", "?");
      const std::string target = text_of("target", "");
      const std::string message = friction_message(kind, page, target);
      const auto id = db::record_incident(*state.database, page, kind == "jserror" ? "medium" : "low",
                                          "ui_friction", "ui_friction:" + kind + ":" + page + ":" + target,
                                          message, text_of("detail", ""), std::nullopt, "",
                                          unix_millis(state.auth.clock->system_now()));
      if (!id) continue;
      ++recorded;
      if (db::incident_occurrences(*state.database, *id).value_or(0) == 1)
        server::push_notification(state, kOwnerAccountId, "friction", message);
    }
    return recorded;
  };
  const size_t recorded = co_await server::run_blocking_work(state, record);
  co_return common::json_answer(200, json{{"ok", true}, {"recorded", recorded}});
}

awaitable<http::Response> get_friction(http::Request&, server::AppState& state) {
  auto list = [&state] {
    json out = json::array();
    if (!state.database) return out;
    for (const auto& incident : db::list_open_incidents(*state.database, 200))
      if (incident.kind == "ui_friction")
        out.push_back({{"id", incident.id},
                       {"severity", incident.severity},
                       {"fingerprint", incident.fingerprint},
                       {"occurrences", incident.occurrences},
                       {"summary", incident.summary}});
    return out;
  };
  const json friction = co_await server::run_blocking_work(state, list);
  co_return common::json_answer(200, json{{"ok", true}, {"friction", friction}});
}

}  // namespace

server::RouteTable settings_routes() {
  using server::RouteAccess;
  return {
      {.method = "GET", .path = "/api/settings", .handler = get_settings},
      {.method = "POST", .path = "/api/settings", .handler = post_settings, .access = RouteAccess::owner},
      {.method = "PUT", .path = "/api/settings", .handler = post_settings, .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/feature-flags",
       .handler = get_feature_flags,
       .access = RouteAccess::public_},
      // The flags are the device's, not one account's: only the owner changes them.
      {.method = "POST",
       .path = "/api/feature-flags",
       .handler = post_feature_flags,
       .access = RouteAccess::owner},
      {.method = "GET",
       .path = "/api/config/features",
       .aliases = {"/features"},
       .handler = get_client_features,
       .access = RouteAccess::public_},
      {.method = "GET", .path = "/api/features", .handler = get_client_features},
      {.method = "POST", .path = "/api/friction", .handler = post_friction, .access = RouteAccess::owner},
      {.method = "GET", .path = "/api/friction", .handler = get_friction, .access = RouteAccess::owner},
  };
}

}  // namespace sivo::api::operator_routes
