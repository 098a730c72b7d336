#include "api/accounts/organizations.h"

#include <algorithm>
#include <ctime>

#include "core/text.h"
#include "core/time.h"
#include "db/settings_store.h"
#include "server/auth/subject_user.h"

namespace sivo::api::accounts {
namespace {

constexpr std::string_view kBrainLists[] = {"machines", "subaccounts", "connectors",
                                            "memory",   "locks",       "security_events"};

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A numeric id a record holds: an integer of 0 or more, or a string of decimal digits.
std::optional<int64_t> numeric_id(const nlohmann::json& org) {
  if (!org.is_object()) return std::nullopt;
  const auto it = org.find("id");
  if (it == org.end()) return std::nullopt;
  if (auto n = non_negative_integer(*it)) return n;
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > 18 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(text);
}

}  // namespace

OrgIdentity load_org_identity(db::Database& db, const RequestContext& ctx) {
  OrgIdentity identity;
  identity.account_id = current_account_id(&ctx);
  identity.username = server::auth::account_subject_name(db, identity.account_id).value_or("local-user");
  const std::string email = db::get_setting(db, &ctx, kOwnerAccountId, "email").value_or("");
  if (!text::trim(email).empty()) identity.email = email;
  return identity;
}

bool org_id_matches(const nlohmann::json& org, std::string_view id) {
  if (!org.is_object()) return false;
  const auto it = org.find("id");
  if (it == org.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == id;
  if (it->is_number_integer()) return it->dump() == id;
  return false;
}

std::optional<std::string> org_member_role(const nlohmann::json& org, int64_t account) {
  if (!org.is_object()) return std::nullopt;
  const auto members = org.find("members");
  if (members == org.end() || !members->is_array()) return std::nullopt;
  for (const auto& member : *members) {
    if (!member.is_object()) continue;
    const auto id = member.find("user_id");
    if (id == member.end() || !id->is_number_integer() || id->get<int64_t>() != account) continue;
    const auto role = member.find("role");
    if (role == member.end() || !role->is_string()) return std::nullopt;
    return role->get<std::string>();
  }
  return std::nullopt;
}

bool is_org_admin(const nlohmann::json& org, int64_t account) {
  const auto role = org_member_role(org, account);
  return role && (*role == "owner" || *role == "admin");
}

nlohmann::json org_member_entry(const OrgIdentity& identity, std::string_view role) {
  return {{"email", identity.email},
          {"role", role},
          {"user_id", identity.account_id},
          {"username", identity.username}};
}

std::string org_slug(std::string_view name) {
  std::string slug;
  bool previous_separator = false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c)) {
      slug.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
      previous_separator = false;
    } else if (!previous_separator) {
      slug.push_back('-');
      previous_separator = true;
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const auto last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

std::string org_invite_code(std::string_view id_text, int64_t now_unix_seconds, std::string_view secret) {
  // The remainder of a time before 1970 is taken as its distance into the five-digit cycle.
  int64_t tail = now_unix_seconds % 100000;
  if (tail < 0) tail += 100000;
  return "INV-" + std::string(id_text) + "-" + std::to_string(tail) + "-" + std::string(secret);
}

int64_t next_org_id(const nlohmann::json& list) {
  if (!list.is_array()) return 1;
  const auto candidate = static_cast<int64_t>(list.size()) + 1;
  const std::string candidate_text = std::to_string(candidate);
  const bool taken = std::ranges::any_of(
      list, [&](const nlohmann::json& org) { return org_id_matches(org, candidate_text); });
  if (!taken) return candidate;
  int64_t largest = 0;
  for (const auto& org : list)
    if (auto id = numeric_id(org)) largest = std::max(largest, *id);
  return largest + 1;
}

nlohmann::json default_brain_settings() {
  return {{"allow_cross_member_learning", false},
          {"connector_policy", nlohmann::json::object()},
          {"default_classification", "internal"},
          {"enabled", false},
          {"memory_scope", "private_first"},
          {"require_human_approval_external", true},
          {"resource_sharing", "disabled"},
          {"retention_days", 365},
          {"updated_at", nullptr},
          {"updated_by", nullptr}};
}

void ensure_org_brain(nlohmann::json& org) {
  if (!org.is_object()) return;
  auto& brain = org["brain"];
  if (!brain.is_object()) brain = nlohmann::json::object();
  if (auto settings = brain.find("settings"); settings == brain.end() || !settings->is_object())
    brain["settings"] = default_brain_settings();
  for (const auto key : kBrainLists) {
    auto& list = brain[std::string(key)];
    if (!list.is_array()) list = nlohmann::json::array();
  }
}

void append_org_security_event(nlohmann::json& org, const OrgSecurityEvent& event, int64_t account_id,
                               std::chrono::system_clock::time_point now) {
  ensure_org_brain(org);
  auto& events = org["brain"]["security_events"];
  events.push_back({{"created_at", utc_rfc3339(now)},
                    {"detail", event.detail},
                    {"event_type", event.event_type},
                    {"id", "sec_" + std::to_string(unix_millis(now))},
                    {"severity", event.severity},
                    {"subject_id", event.subject_id},
                    {"subject_type", event.subject_type},
                    {"user_id", account_id}});
  if (events.size() > kOrgSecurityEventLimit)
    events.erase(events.begin(),
                 events.begin() + static_cast<std::ptrdiff_t>(events.size() - kOrgSecurityEventLimit));
}

std::optional<int64_t> non_negative_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  return std::nullopt;
}

bool org_lock_in_force(const nlohmann::json& lock, int64_t now_unix_seconds) {
  if (!lock.is_object()) return false;
  if (auto status = lock.find("status"); status != lock.end() && status->is_string() && *status != "active")
    return false;
  const auto expires = lock.find("expires_at_epoch");
  if (expires == lock.end()) return false;
  const auto epoch = non_negative_integer(*expires);
  return epoch && *epoch > now_unix_seconds;
}

bool org_memory_visible(const nlohmann::json& entry, bool admin, int64_t account_id) {
  if (admin) return true;
  if (!entry.is_object()) return false;
  if (auto visibility = entry.find("visibility"); visibility != entry.end() && *visibility == "company")
    return true;
  const auto user = entry.find("user_id");
  return user != entry.end() && user->is_number_integer() && user->get<int64_t>() == account_id;
}

std::string utc_rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace sivo::api::accounts
