#include "api/accounts/connection_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "api/accounts/blocking_answer.h"
#include "api/accounts/org_access.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/text.h"
#include "db/stores/shared_records.h"
#include "server/auth/token_checks.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

constexpr std::string_view kConnectionsKey = "connections";

http::Response change_connections(const AccountsDeps& deps, const http::Request& request,
                                  const AccountListWork& work) {
  return change_account_list(deps, request, kConnectionsKey, work);
}

nlohmann::json view(const AccountsDeps& deps, const nlohmann::json& record) {
  return db::connection_to_json(record, *deps.auth.clock);
}

nlohmann::json* find_connection(nlohmann::json& list, std::string_view id) {
  for (auto& record : list)
    if (connection_id_matches(record, id)) return &record;
  return nullptr;
}

http::Response list_connections(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  return change_connections(deps, request, [&](nlohmann::json& list, bool&) {
    nlohmann::json views = nlohmann::json::array();
    for (const auto& record : list) views.push_back(view(deps, record));
    return json_response(200, {{"connections", std::move(views)}});
  });
}

http::Response create_connection(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string platform = text::ascii_lower(text::trim(text_member(*body, "platform")));
  if (platform.empty()) return json_response(200, {{"error", "platform required"}, {"ok", false}});
  const int64_t now = deps.auth.now_seconds();
  return change_connections(deps, request, [&](nlohmann::json& list, bool& save) {
    int64_t largest = 0;
    for (const auto& record : list)
      if (auto id =
              record.is_object() && record.contains("id") ? non_negative_integer(record["id"]) : std::nullopt)
        largest = std::max(largest, *id);
    const auto is_sivo_own = any_member(*body, "is_sivo_own");
    nlohmann::json record = {
        {"account_name", optional_text(*body, "account_name").value_or("Unnamed")},
        {"config", any_member(*body, "config").value_or(nlohmann::json::object())},
        {"created_at", now},
        {"credential_key", text_member(*body, "credential_key")},
        {"id", largest + 1},
        {"is_sivo_own", is_sivo_own && *is_sivo_own == true},
        {"last_error", nullptr},
        {"last_used", nullptr},
        {"permissions", any_member(*body, "permissions").value_or(nlohmann::json::object())},
        {"platform", platform},
        {"status", "needs_config"},
        {"updated_at", now}};
    list.push_back(record);
    save = true;
    return json_response(200, {{"connection", view(deps, record)}, {"ok", true}});
  });
}

// The common course of the two edits: the caller's check, the body, the record `{id}` (404 when
// none matches), `change` on it, a new updated_at, and the record's view.
http::Response edit_one_connection(
    http::Request& request, const AccountsDeps& deps,
    const std::function<void(const nlohmann::json& body, nlohmann::json& record)>& change) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string id(request.param("id").value_or(""));
  const int64_t now = deps.auth.now_seconds();
  return change_connections(deps, request, [&](nlohmann::json& list, bool& save) {
    nlohmann::json* record = find_connection(list, id);
    if (!record) return json_response(404, {{"error", "connection not found"}, {"ok", false}});
    change(*body, *record);
    (*record)["updated_at"] = now;
    save = true;
    return json_response(200, {{"connection", view(deps, *record)}, {"ok", true}});
  });
}

http::Response edit_connection(http::Request& request, const AccountsDeps& deps) {
  return edit_one_connection(request, deps, [](const nlohmann::json& body, nlohmann::json& record) {
    for (const char* key : {"platform", "account_name", "credential_key"})
      if (auto value = optional_text(body, key)) record[key] = *value;
    for (const char* key : {"permissions", "config"})
      if (auto value = any_member(body, key)) record[key] = *value;
    if (auto own = any_member(body, "is_sivo_own"); own && own->is_boolean()) record["is_sivo_own"] = *own;
  });
}

http::Response set_permissions(http::Request& request, const AccountsDeps& deps) {
  return edit_one_connection(request, deps, [](const nlohmann::json& body, nlohmann::json& record) {
    record["permissions"] = any_member(body, "permissions").value_or(nlohmann::json::object());
  });
}

http::Response delete_connection(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const std::string id(request.param("id").value_or(""));
  return change_connections(deps, request, [&](nlohmann::json& list, bool& save) {
    const auto before = list.size();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& record : list)
      if (!connection_id_matches(record, id)) kept.push_back(std::move(record));
    list = std::move(kept);
    save = true;
    return json_response(200, {{"ok", list.size() < before}});
  });
}

http::Response test_connection(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const std::string id(request.param("id").value_or(""));
  const int64_t now = deps.auth.now_seconds();
  return change_connections(deps, request, [&](nlohmann::json& list, bool& save) {
    nlohmann::json* record = find_connection(list, id);
    if (!record) return json_response(404, {{"message", "connection not found"}, {"ok", false}});
    const auto readiness = connection_readiness(*record, *deps.auth.env);
    (*record)["status"] = readiness.ready ? "connected" : "needs_config";
    (*record)["last_error"] = readiness.ready ? nlohmann::json(nullptr) : nlohmann::json(readiness.message);
    (*record)["updated_at"] = now;
    save = true;
    return json_response(
        200, {{"connection", view(deps, *record)}, {"message", readiness.message}, {"ok", readiness.ready}});
  });
}

}  // namespace

bool connection_id_matches(const nlohmann::json& record, std::string_view id) {
  if (!record.is_object()) return false;
  const auto it = record.find("id");
  if (it == record.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == id;
  const auto number = non_negative_integer(*it);
  return number && std::to_string(*number) == id;
}

ConnectionReadiness connection_readiness(const nlohmann::json& record, const Env& env) {
  const std::string platform = optional_text(record, "platform").value_or("custom");
  const std::string key(text::trim(optional_text(record, "credential_key").value_or("")));
  const auto config_member = any_member(record, "config");
  const nlohmann::json config =
      config_member && config_member->is_object() ? *config_member : nlohmann::json::object();
  // Only whether the variable holds something is looked at; its value goes nowhere.
  bool has_credential = false;
  if (!key.empty())
    if (auto value = env.get_named_by_user(key)) has_credential = !text::trim(*value).empty();
  const auto host_set = [&](const char* name) {
    return !text::trim(optional_text(config, name).value_or("")).empty();
  };
  if (platform == "email") {
    if (!has_credential) return {false, "Missing email credential env var"};
    if (!host_set("imap_host") && !host_set("smtp_host"))
      return {false, "Missing IMAP/SMTP host configuration"};
    return {true, "Email connection looks ready"};
  }
  const struct {
    std::string_view platform, ready, missing;
  } kNamed[] = {
      {"telegram", "Telegram connection looks ready", "Missing Telegram bot token env var"},
      {"whatsapp", "WhatsApp connection looks ready", "Missing WhatsApp credential env var"},
      {"github", "GitHub connection looks ready", "Missing GitHub token env var"},
  };
  for (const auto& named : kNamed)
    if (platform == named.platform)
      return {has_credential, std::string(has_credential ? named.ready : named.missing)};
  if (platform == "linkedin" || platform == "twitter" || platform == "instagram")
    return {has_credential, has_credential ? platform + " connection looks ready"
                                           : "Missing " + platform + " credential env var"};
  if (!key.empty() || has_credential) return {true, "Connection configured"};
  return {false, "Add a credential env var or config first"};
}

server::RouteTable connection_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using common::with_deps;
  const auto row = [&](const char* method, const char* path, common::DepsHandler<AccountsDeps> handler) {
    return server::RouteRow{.method = method, .path = path, .handler = with_deps(deps, handler)};
  };
  return {
      row("GET", "/api/connections", answer_off_io<list_connections>),
      row("POST", "/api/connections", answer_off_io<create_connection>),
      row("PUT", "/api/connections/{id}", answer_off_io<edit_connection>),
      row("PUT", "/api/connections/{id}/permissions", answer_off_io<set_permissions>),
      row("DELETE", "/api/connections/{id}", answer_off_io<delete_connection>),
      row("POST", "/api/connections/{id}/test", answer_off_io<test_connection>),
  };
}

}  // namespace sivo::api::accounts
