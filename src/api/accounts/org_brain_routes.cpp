#include "api/accounts/org_brain_routes.h"

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "api/accounts/blocking_answer.h"
#include "api/accounts/org_access.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/text.h"
#include "core/time.h"
#include "http/query_params.h"

namespace sivo::api::accounts {
namespace {

constexpr int64_t kDefaultLockSeconds = 900;
constexpr int64_t kShortestLockSeconds = 30;
constexpr int64_t kLongestLockSeconds = 86400;

// Replaces the first entry whose `key` member is the text `value`, or appends.
void replace_or_append(nlohmann::json& list, const char* key, const std::string& value,
                       nlohmann::json entry) {
  for (auto& existing : list) {
    if (optional_text(existing, key) == value) {
      existing = std::move(entry);
      return;
    }
  }
  list.push_back(std::move(entry));
}

http::Response brain_list(http::Request& request, const AccountsDeps& deps, const char* key) {
  return with_org_brain(deps, request, BrainAccess::member,
                        [&](nlohmann::json& org, const BrainCaller&, bool& save) {
                          ensure_org_brain(org);
                          save = true;
                          return json_response(200, {{key, org["brain"][key]}});
                        });
}

http::Response list_machines(http::Request& request, const AccountsDeps& deps) {
  return brain_list(request, deps, "machines");
}

http::Response list_connectors(http::Request& request, const AccountsDeps& deps) {
  return brain_list(request, deps, "connectors");
}

http::Response register_machine(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const auto now = deps.auth.clock->system_now();
  return with_org_brain(
      deps, request, BrainAccess::member, [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
        const std::string device_id(text::trim(optional_text(*body, "device_id").value_or("")));
        const std::string name(text::trim(optional_text(*body, "name").value_or("")));
        if (device_id.empty() || name.empty()) return org_error(400, "device_id and name are required");
        const std::string status = optional_text(*body, "status").value_or("online");
        if (!is_one_of(status, {"online", "offline", "standby", "blocked"}))
          return org_error(400, "Invalid status");
        ensure_org_brain(org);
        nlohmann::json machine = {
            {"capabilities", any_member(*body, "capabilities").value_or(nlohmann::json::object())},
            {"device_id", device_id},
            {"id", "node_" + device_id},
            {"last_seen", utc_rfc3339(now)},
            {"machine_class", any_member(*body, "machine_class").value_or("unknown")},
            {"name", name},
            {"platform", any_member(*body, "platform").value_or("unknown")},
            {"registered_by", caller.account_id},
            {"scopes", any_member(*body, "scopes").value_or(nlohmann::json::array())},
            {"status", status},
            {"user_id", caller.account_id}};
        replace_or_append(org["brain"]["machines"], "device_id", device_id, machine);
        save = true;
        return json_response(200, {{"machine", machine}, {"ok", true}});
      });
}

http::Response register_connector(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const auto now = deps.auth.clock->system_now();
  return with_org_brain(
      deps, request, BrainAccess::admin, [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
        const std::string key =
            text::ascii_lower(text::trim(optional_text(*body, "connector_key").value_or("")));
        const std::string display_name(text::trim(optional_text(*body, "display_name").value_or("")));
        if (key.empty() || display_name.empty())
          return org_error(400, "connector_key and display_name are required");
        const std::string status = optional_text(*body, "status").value_or("disabled");
        if (!is_one_of(status, {"disabled", "needs_auth", "enabled"}))
          return org_error(400, "Invalid status");
        const nlohmann::json scopes = any_member(*body, "scopes").value_or(nlohmann::json::array());
        if (status == "enabled" && !(scopes.is_array() && !scopes.empty()))
          return org_error(400, "Enabled connectors must declare scopes");
        ensure_org_brain(org);
        nlohmann::json connector = {
            {"connector_key", key},
            {"connector_type", any_member(*body, "connector_type").value_or("custom")},
            {"created_by", caller.account_id},
            {"data_classes", any_member(*body, "data_classes").value_or(nlohmann::json::array())},
            {"display_name", display_name},
            {"id", "conn_" + key},
            {"metadata", any_member(*body, "metadata").value_or(nlohmann::json::object())},
            {"scopes", scopes},
            {"status", status},
            {"updated_at", utc_rfc3339(now)}};
        replace_or_append(org["brain"]["connectors"], "connector_key", key, connector);
        append_org_security_event(org,
                                  {.event_type = "connector_registered",
                                   .severity = status == "enabled" ? "warning" : "info",
                                   .subject_type = "connector",
                                   .subject_id = key,
                                   .detail = {{"status", status}}},
                                  caller.account_id, now);
        save = true;
        return json_response(200, {{"connector", connector}, {"ok", true}});
      });
}

http::Response list_memory(http::Request& request, const AccountsDeps& deps) {
  const auto area = http::QueryParams(request.query).get("area");
  return with_org_brain(deps, request, BrainAccess::member,
                        [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
                          ensure_org_brain(org);
                          nlohmann::json shown = nlohmann::json::array();
                          for (const auto& entry : org["brain"]["memory"]) {
                            if (area && optional_text(entry, "area") != *area) continue;
                            if (org_memory_visible(entry, caller.admin, caller.account_id))
                              shown.push_back(entry);
                          }
                          save = true;
                          return json_response(200, {{"memory", std::move(shown)}});
                        });
}

http::Response add_memory(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const auto now = deps.auth.clock->system_now();
  return with_org_brain(
      deps, request, BrainAccess::member, [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
        const std::string content(text::trim(optional_text(*body, "content").value_or("")));
        if (content.empty()) return org_error(400, "content is required");
        const std::string visibility = optional_text(*body, "visibility").value_or("private");
        if (!is_one_of(visibility, {"private", "team", "company"}))
          return org_error(400, "Invalid visibility");
        const std::string classification = optional_text(*body, "classification").value_or("internal");
        if (!is_one_of(classification, {"internal", "confidential", "restricted"}))
          return org_error(400, "Invalid classification");
        ensure_org_brain(org);
        auto& brain = org["brain"];
        const bool company = visibility == "company";
        if (company && brain["settings"].value("enabled", nlohmann::json(false)) != true)
          return org_error(409, "Single brain must be enabled before company memory can be added");
        const nlohmann::json area = any_member(*body, "area").value_or("general");
        if (company && classification == "restricted" && !caller.admin) {
          append_org_security_event(org,
                                    {.event_type = "restricted_company_memory_blocked",
                                     .severity = "warning",
                                     .subject_type = "memory",
                                     .subject_id = "",
                                     .detail = {{"area", area}}},
                                    caller.account_id, now);
          save = true;
          return org_error(403, "Admin approval required for restricted company memory");
        }
        const nlohmann::json entry = {
            {"area", area},
            {"classification", classification},
            {"content", content},
            {"created_at", utc_rfc3339(now)},
            {"id", "mem_" + std::to_string(unix_millis(now))},
            {"metadata", any_member(*body, "metadata").value_or(nlohmann::json::object())},
            {"source", any_member(*body, "source").value_or("manual")},
            {"user_id", caller.account_id},
            {"visibility", visibility}};
        brain["memory"].push_back(entry);
        if (company)
          append_org_security_event(org,
                                    {.event_type = "company_memory_added",
                                     .severity = "info",
                                     .subject_type = "memory",
                                     .subject_id = entry["id"].get<std::string>(),
                                     .detail = {{"classification", classification}}},
                                    caller.account_id, now);
        save = true;
        return json_response(200, {{"memory", entry}, {"ok", true}});
      });
}

http::Response list_locks(http::Request& request, const AccountsDeps& deps) {
  const int64_t now = deps.auth.now_seconds();
  return with_org_brain(deps, request, BrainAccess::member,
                        [&](nlohmann::json& org, const BrainCaller&, bool& save) {
                          ensure_org_brain(org);
                          nlohmann::json in_force = nlohmann::json::array();
                          for (const auto& lock : org["brain"]["locks"])
                            if (org_lock_in_force(lock, now)) in_force.push_back(lock);
                          save = true;
                          return json_response(200, {{"locks", std::move(in_force)}});
                        });
}

// `ttl_seconds` when it is a non-negative integer, else 900; kept within 30 s and one day.
int64_t lock_lifetime(const nlohmann::json& body) {
  const auto ttl = any_member(body, "ttl_seconds");
  const auto seconds = ttl ? non_negative_integer(*ttl) : std::nullopt;
  return std::clamp(seconds.value_or(kDefaultLockSeconds), kShortestLockSeconds, kLongestLockSeconds);
}

bool lock_is_active(const nlohmann::json& lock) {
  const auto status = optional_text(lock, "status");
  return !status || *status == "active";
}

http::Response take_lock(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const auto now_point = deps.auth.clock->system_now();
  const int64_t now = unix_seconds(now_point);
  return with_org_brain(
      deps, request, BrainAccess::member, [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
        const std::string key(text::trim(optional_text(*body, "lock_key").value_or("")));
        const std::string agent(text::trim(optional_text(*body, "owner_agent_id").value_or("")));
        if (key.empty() || agent.empty()) return org_error(400, "lock_key and owner_agent_id are required");
        ensure_org_brain(org);
        auto& locks = org["brain"]["locks"];
        if (!locks.is_array()) return org_error(500, "Could not access lock store");
        const int64_t expires = now + lock_lifetime(*body);
        const std::string expires_text =
            utc_rfc3339(std::chrono::system_clock::time_point(std::chrono::seconds(expires)));
        const nlohmann::json task = any_member(*body, "task").value_or("");
        for (auto& lock : locks) {
          if (optional_text(lock, "lock_key") != key || !lock_is_active(lock)) continue;
          const auto held_until = any_member(lock, "expires_at_epoch");
          const int64_t until = held_until ? non_negative_integer(*held_until).value_or(0) : 0;
          const std::string holder = optional_text(lock, "owner_agent_id").value_or("");
          if (now < until && holder != agent)
            return org_error(409, "Lock is held by " + holder + " until " + std::to_string(until));
          lock["owner_agent_id"] = agent;
          lock["task"] = task;
          lock["expires_at_epoch"] = expires;
          lock["expires_at"] = expires_text;
          lock["status"] = "active";
          save = true;
          return json_response(200, {{"lock", lock}, {"ok", true}});
        }
        nlohmann::json lock = {{"created_at", utc_rfc3339(now_point)},
                               {"created_by", caller.account_id},
                               {"expires_at", expires_text},
                               {"expires_at_epoch", expires},
                               {"id", "lock_" + std::to_string(unix_millis(now_point))},
                               {"lock_key", key},
                               {"owner_agent_id", agent},
                               {"status", "active"},
                               {"task", task}};
        locks.push_back(lock);
        save = true;
        return json_response(200, {{"lock", lock}, {"ok", true}});
      });
}

http::Response release_lock(http::Request& request, const AccountsDeps& deps) {
  const std::string key(request.param("lock_key").value_or(""));
  const std::string agent = http::QueryParams(request.query).get("owner_agent_id").value_or("");
  return with_org_brain(
      deps, request, BrainAccess::member, [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
        ensure_org_brain(org);
        nlohmann::json* chosen = nullptr;
        for (auto& lock : org["brain"]["locks"]) {
          if (optional_text(lock, "lock_key") != key) continue;
          if (lock_is_active(lock)) {
            chosen = &lock;
            break;
          }
          if (!chosen) chosen = &lock;
        }
        if (!chosen) return org_error(404, "Lock not found");
        if (optional_text(*chosen, "owner_agent_id").value_or("") != agent && !caller.admin)
          return org_error(403, "Only the lock owner or org admin can release this lock");
        (*chosen)["status"] = "released";
        save = true;
        return json_response(200, {{"lock_key", key}, {"ok", true}, {"status", "released"}});
      });
}

}  // namespace

server::RouteTable org_brain_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  const auto brain = [&](const char* method, const std::string& tail,
                         common::DepsHandler<AccountsDeps> handler) {
    return brain_route_row(deps, method, tail, handler);
  };
  return {
      brain("GET", "/machines", answer_off_io<list_machines>),
      brain("POST", "/machines", answer_off_io<register_machine>),
      brain("GET", "/connectors", answer_off_io<list_connectors>),
      brain("POST", "/connectors", answer_off_io<register_connector>),
      brain("GET", "/memory", answer_off_io<list_memory>),
      brain("POST", "/memory", answer_off_io<add_memory>),
      brain("GET", "/locks", answer_off_io<list_locks>),
      brain("POST", "/locks", answer_off_io<take_lock>),
      brain("DELETE", "/locks/{lock_key}", answer_off_io<release_lock>),
  };
}

}  // namespace sivo::api::accounts
