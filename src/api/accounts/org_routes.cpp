#include "api/accounts/org_routes.h"

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "api/accounts/blocking_answer.h"
#include "api/accounts/org_access.h"
#include "api/accounts/request_body.h"
#include "api/common/route_deps.h"
#include "core/text.h"
#include "core/time.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/token_checks.h"
#include "server/organization_record.h"

namespace sivo::api::accounts {
namespace auth = server::auth;
namespace {

http::Response not_found_ok_status() { return json_response(200, {{"detail", "Organization not found"}}); }

nlohmann::json member_or(const nlohmann::json& org, const char* key, nlohmann::json fallback) {
  const auto it = org.find(key);
  return it == org.end() ? fallback : *it;
}

// The organisation as its member sees it: the record's view with that account's role.
nlohmann::json org_view(const nlohmann::json& org, const OrgIdentity& identity) {
  nlohmann::json view = server::organization_to_json(org, identity.username);
  view["role"] = org_member_role(org, identity.account_id).value_or("member");
  return view;
}

bool is_member(const nlohmann::json& org, const OrgIdentity& identity) {
  return org_member_role(org, identity.account_id).has_value();
}

// A fresh invite code of the organisation: the node's accounts all join by code, so it is not to
// be guessed.
std::string fresh_invite_code(std::string_view id_text, int64_t now) {
  return org_invite_code(id_text, now, server::auth::random_hex(8));
}

http::Response list_orgs(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto identity = load_org_identity(*deps.database, request.context);
  return change_orgs(deps, [&](nlohmann::json& list, bool&) {
    nlohmann::json views = nlohmann::json::array();
    for (const auto& org : list)
      if (is_member(org, identity)) views.push_back(org_view(org, identity));
    return json_response(200, views);
  });
}

http::Response create_org(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string given = optional_text(*body, "name").value_or("Organization");
  const auto identity = load_org_identity(*deps.database, request.context);
  const int64_t now = deps.auth.now_seconds();
  return change_orgs(deps, [&](nlohmann::json& list, bool& save) {
    const int64_t id = next_org_id(list);
    nlohmann::json org = {{"id", id},
                          {"invite_code", fresh_invite_code(std::to_string(id), now)},
                          {"members", nlohmann::json::array({org_member_entry(identity, "owner")})},
                          {"name", std::string(text::trim(given))},
                          {"slug", org_slug(given)}};
    auto view = org_view(org, identity);
    list.push_back(std::move(org));
    save = true;
    return json_response(200, view);
  });
}

http::Response join_org(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const std::string code(text::trim(text_member(*body, "invite_code")));
  if (code.empty()) return json_response(200, {{"detail", "invite_code is required"}});
  const auto identity = load_org_identity(*deps.database, request.context);
  return change_orgs(deps, [&](nlohmann::json& list, bool& save) {
    for (auto& org : list) {
      if (optional_text(org, "invite_code") != code) continue;
      auto& members = org["members"];
      if (!members.is_array()) members = nlohmann::json::array();
      if (!is_member(org, identity)) members.push_back(org_member_entry(identity, "member"));
      save = true;
      return json_response(200, {{"name", member_or(org, "name", "Organization")},
                                 {"ok", true},
                                 {"org_id", member_or(org, "id", "")},
                                 {"role", "member"},
                                 {"slug", member_or(org, "slug", "organization")}});
    }
    return json_response(200, {{"detail", "Invalid invite code"}});
  });
}

http::Response get_org(http::Request& request, const AccountsDeps& deps) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const std::string id(request.param("id").value_or(""));
  const auto identity = load_org_identity(*deps.database, request.context);
  return change_orgs(deps, [&](nlohmann::json& list, bool&) {
    // Another account's organisation is not this one's to see.
    for (const auto& org : list)
      if (org_id_matches(org, id) && is_member(org, identity))
        return json_response(200, org_view(org, identity));
    return not_found_ok_status();
  });
}

// Who makes a change to an organisation: any of its members (leaving it), or only its
// administrators, "owner" or "admin" (deleting it, replacing its invite code).
enum class ChangedBy { member, admin };

// The organisation `{id}` of which the caller is a member, for a change `change` makes and that is
// saved; `caller` is the caller's account. Other accounts' organisations are not found; a plain
// member is refused a change only administrators make.
using OrgChange = std::function<http::Response(nlohmann::json& list, nlohmann::json& org, int64_t caller)>;
http::Response change_as(ChangedBy who, http::Request& request, const AccountsDeps& deps,
                         const OrgChange& change) {
  if (!auth::require_device_user(deps.keys(), request)) return auth::auth_required_response();
  const std::string id(request.param("id").value_or(""));
  const auto identity = load_org_identity(*deps.database, request.context);
  return change_orgs(deps, [&](nlohmann::json& list, bool& save) {
    for (auto& org : list) {
      if (!org_id_matches(org, id) || !is_member(org, identity)) continue;
      if (who == ChangedBy::admin && !is_org_admin(org, identity.account_id))
        return org_error(403, "Admin access required");
      save = true;
      return change(list, org, identity.account_id);
    }
    return not_found_ok_status();
  });
}

http::Response delete_org(http::Request& request, const AccountsDeps& deps) {
  const std::string id(request.param("id").value_or(""));
  return change_as(ChangedBy::admin, request, deps, [&](nlohmann::json& list, nlohmann::json&, int64_t) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& org : list)
      if (!org_id_matches(org, id)) kept.push_back(std::move(org));
    list = std::move(kept);
    return json_response(200, {{"ok", true}});
  });
}

http::Response new_invite(http::Request& request, const AccountsDeps& deps) {
  const std::string id(request.param("id").value_or(""));
  const int64_t now = deps.auth.now_seconds();
  return change_as(ChangedBy::admin, request, deps, [&](nlohmann::json&, nlohmann::json& org, int64_t) {
    const std::string code = fresh_invite_code(id, now);
    org["invite_code"] = code;
    return json_response(200, {{"invite_code", code}, {"ok", true}});
  });
}

http::Response leave_org(http::Request& request, const AccountsDeps& deps) {
  return change_as(
      ChangedBy::member, request, deps, [](nlohmann::json&, nlohmann::json& org, int64_t caller) {
        auto& members = org["members"];
        nlohmann::json kept = nlohmann::json::array();
        for (auto& m : members) {
          const auto user = m.is_object() ? m.find("user_id") : m.end();
          const bool mine =
              m.is_object() && user != m.end() && user->is_number_integer() && user->get<int64_t>() == caller;
          if (!mine) kept.push_back(std::move(m));
        }
        members = std::move(kept);
        return json_response(200, {{"ok", true}});
      });
}

http::Response brain_summary(http::Request& request, const AccountsDeps& deps) {
  const int64_t now = deps.auth.now_seconds();
  return with_org_brain(deps, request, BrainAccess::member,
                        [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
                          ensure_org_brain(org);
                          const auto& brain = org["brain"];
                          nlohmann::json active = nlohmann::json::array();
                          for (const auto& lock : brain["locks"])
                            if (org_lock_in_force(lock, now)) active.push_back(lock);
                          save = true;
                          return json_response(200, {{"active_locks", std::move(active)},
                                                     {"connectors", brain["connectors"]},
                                                     {"machines", brain["machines"]},
                                                     {"memory_count", brain["memory"].size()},
                                                     {"org_id", member_or(org, "id", "")},
                                                     {"role", *org_member_role(org, caller.account_id)},
                                                     {"settings", brain["settings"]},
                                                     {"subaccounts", brain["subaccounts"]}});
                        });
}

// The text setting's value for the checks: a value that is not text counts as the default.
std::string text_setting(const nlohmann::json& settings, const char* key, const char* fallback) {
  return optional_text(settings, key).value_or(fallback);
}

http::Response put_brain_settings(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const auto now = deps.auth.clock->system_now();
  const std::string id(request.param("id").value_or(""));
  return with_org_brain(
      deps, request, BrainAccess::admin, [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
        ensure_org_brain(org);
        nlohmann::json settings = org["brain"]["settings"];
        for (const char* key : {"enabled", "resource_sharing", "memory_scope", "default_classification",
                                "allow_cross_member_learning", "require_human_approval_external",
                                "connector_policy", "retention_days"})
          if (auto value = any_member(*body, key)) settings[key] = std::move(*value);
        if (!is_one_of(text_setting(settings, "resource_sharing", "disabled"),
                       {"disabled", "owner_only", "pooled"}))
          return org_error(400, "Invalid resource_sharing");
        const std::string scope = text_setting(settings, "memory_scope", "private_first");
        if (!is_one_of(scope, {"private_first", "team", "company"}))
          return org_error(400, "Invalid memory_scope");
        if (!is_one_of(text_setting(settings, "default_classification", "internal"),
                       {"internal", "confidential", "restricted"}))
          return org_error(400, "Invalid default_classification");
        if (auto days = settings.find("retention_days");
            days != settings.end() && days->is_number_integer()) {
          const bool in_range = days->is_number_unsigned()
                                    ? days->get<uint64_t>() >= 1 && days->get<uint64_t>() <= 3650
                                    : days->get<int64_t>() >= 1 && days->get<int64_t>() <= 3650;
          if (!in_range) return org_error(400, "retention_days must be between 1 and 3650");
        }
        settings["updated_by"] = caller.account_id;
        settings["updated_at"] = utc_rfc3339(now);
        org["brain"]["settings"] = settings;
        const auto enabled = settings.find("enabled");
        append_org_security_event(org,
                                  {.event_type = "single_brain_settings_updated",
                                   .severity = "info",
                                   .subject_type = "org",
                                   .subject_id = id,
                                   .detail = {{"enabled", enabled != settings.end() &&
                                                              enabled->is_boolean() && enabled->get<bool>()},
                                              {"memory_scope", scope}}},
                                  caller.account_id, now);
        save = true;
        return json_response(200, {{"ok", true}, {"settings", settings}});
      });
}

// One list of the organization's brain (made complete and saved first), answered under `key`.
http::Response brain_list(http::Request& request, const AccountsDeps& deps, BrainAccess access,
                          const char* list, const char* key) {
  return with_org_brain(deps, request, access, [&](nlohmann::json& org, const BrainCaller&, bool& save) {
    ensure_org_brain(org);
    save = true;
    return json_response(200, {{key, org["brain"][list]}});
  });
}

http::Response list_brain_subaccounts(http::Request& request, const AccountsDeps& deps) {
  return brain_list(request, deps, BrainAccess::member, "subaccounts", "subaccounts");
}

http::Response register_brain_subaccount(http::Request& request, const AccountsDeps& deps) {
  const auto body = read_json_body(request);
  if (!body) return bad_json_body_response();
  const auto now = deps.auth.clock->system_now();
  return with_org_brain(
      deps, request, BrainAccess::admin, [&](nlohmann::json& org, const BrainCaller& caller, bool& save) {
        const std::string label(text::trim(optional_text(*body, "label").value_or("")));
        if (label.empty()) return org_error(400, "label is required");
        const std::string role = optional_text(*body, "role").value_or("employee");
        if (!is_one_of(role, {"employee", "contractor", "service", "agent", "viewer"}))
          return org_error(400, "Invalid role");
        const std::string status = optional_text(*body, "status").value_or("active");
        if (!is_one_of(status, {"active", "paused", "disabled"})) return org_error(400, "Invalid status");
        ensure_org_brain(org);
        const nlohmann::json entry = {
            {"created_at", utc_rfc3339(now)},
            {"created_by", caller.account_id},
            {"id", "sub_" + std::to_string(unix_millis(now))},
            {"label", label},
            {"permissions", any_member(*body, "permissions").value_or(nlohmann::json::object())},
            {"resource_quota", any_member(*body, "resource_quota").value_or(nlohmann::json::object())},
            {"role", role},
            {"status", status},
            {"user_id", any_member(*body, "user_id").value_or(nullptr)},
            {"username", any_member(*body, "username").value_or("")}};
        org["brain"]["subaccounts"].push_back(entry);
        append_org_security_event(org,
                                  {.event_type = "org_subaccount_registered",
                                   .severity = "info",
                                   .subject_type = "subaccount",
                                   .subject_id = label,
                                   .detail = {{"label", label}, {"role", role}}},
                                  caller.account_id, now);
        save = true;
        return json_response(200, {{"ok", true}, {"subaccount", entry}});
      });
}

http::Response list_security_events(http::Request& request, const AccountsDeps& deps) {
  return brain_list(request, deps, BrainAccess::admin, "security_events", "events");
}

}  // namespace

server::RouteTable org_routes(const std::shared_ptr<const AccountsDeps>& deps) {
  using common::with_deps;
  const auto row = [&](const char* method, std::string path, std::vector<std::string> aliases,
                       common::DepsHandler<AccountsDeps> handler) {
    return server::RouteRow{.method = method,
                            .path = std::move(path),
                            .aliases = std::move(aliases),
                            .handler = with_deps(deps, handler)};
  };
  const auto brain = [&](const char* method, const std::string& tail,
                         common::DepsHandler<AccountsDeps> handler) {
    return brain_route_row(deps, method, tail, handler);
  };
  return {
      row("GET", "/api/orgs", {}, answer_off_io<list_orgs>),
      row("POST", "/api/orgs", {}, answer_off_io<create_org>),
      row("POST", "/api/orgs/join", {}, answer_off_io<join_org>),
      row("GET", "/api/orgs/{id}", {}, answer_off_io<get_org>),
      row("DELETE", "/api/orgs/{id}", {}, answer_off_io<delete_org>),
      row("POST", "/api/orgs/{id}/invite", {}, answer_off_io<new_invite>),
      row("DELETE", "/api/orgs/{id}/members/me", {}, answer_off_io<leave_org>),
      brain("GET", "", answer_off_io<brain_summary>),
      brain("PUT", "/settings", answer_off_io<put_brain_settings>),
      brain("GET", "/subaccounts", answer_off_io<list_brain_subaccounts>),
      brain("POST", "/subaccounts", answer_off_io<register_brain_subaccount>),
      brain("GET", "/security-events", answer_off_io<list_security_events>),
  };
}

}  // namespace sivo::api::accounts
