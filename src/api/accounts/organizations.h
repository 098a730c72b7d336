// The organisation records of this node, kept as one JSON list (the `orgs` setting of the owner's
// account) that every account of the node reaches, and their shared brain (settings, machines,
// sub-account registry, connectors, memory, locks and the security-event trail): the caller's
// identity, lookups, roles by account, slugs, invite codes, fresh ids, completing a brain,
// appending an audit event and the lock expiry rule. Pure functions on JSON; the routes hold the
// list's lock around them.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "db/database.h"

namespace sivo::api::accounts {

inline constexpr std::string_view kOrgsKey = "orgs";
// The newest security events a brain keeps.
inline constexpr size_t kOrgSecurityEventLimit = 500;

// Who the organisation routes judge membership for: the current account (a member entry's
// `user_id`), its name as its sign-ins name it ("local-user" when it has none) and its e-mail
// address ("" when none).
struct OrgIdentity {
  int64_t account_id = kOwnerAccountId;
  std::string username;
  std::string email;
};
OrgIdentity load_org_identity(db::Database& db, const RequestContext& ctx);

// True when the record's id is a string equal to `id`, or an integer whose decimal text is `id`
// ("7" matches 7, "07" does not).
bool org_id_matches(const nlohmann::json& org, std::string_view id);
// The role text of the first member whose `user_id` is the integer `account`; nothing when there
// is none or its role is not text.
std::optional<std::string> org_member_role(const nlohmann::json& org, int64_t account);
// The member's role is "owner" or "admin".
bool is_org_admin(const nlohmann::json& org, int64_t account);
// A member entry of the identity's account with the role.
nlohmann::json org_member_entry(const OrgIdentity& identity, std::string_view role);

// ASCII letters (lowered) and digits, every run of other characters one "-", outer "-" cut.
std::string org_slug(std::string_view name);
// "INV-" + id text + "-" + the Unix seconds modulo 100000 + "-" + `secret`. Every account of the
// node may join with a code, so the code carries a random secret the caller draws: without it the
// id and five digits of time are guessed in a few thousand tries.
std::string org_invite_code(std::string_view id_text, int64_t now_unix_seconds, std::string_view secret);
// An id no record of the list holds: the list's length plus one, or, when a record already has
// that id (after a delete), one more than the largest numeric id.
int64_t next_org_id(const nlohmann::json& list);

nlohmann::json default_brain_settings();
// Gives the record a brain object with settings and the six lists where they are missing or of
// the wrong type; existing settings and lists stay as they are.
void ensure_org_brain(nlohmann::json& org);

// Appends {id, user_id, event_type, severity, subject_type, subject_id, detail, created_at} to the
// brain's security events and keeps the newest 500.
struct OrgSecurityEvent {
  std::string_view event_type;
  std::string_view severity;
  std::string_view subject_type;
  std::string subject_id;
  nlohmann::json detail;
};
void append_org_security_event(nlohmann::json& org, const OrgSecurityEvent& event, int64_t account_id,
                               std::chrono::system_clock::time_point now);

// The value when it is a JSON integer of 0 or more.
std::optional<int64_t> non_negative_integer(const nlohmann::json& value);
// A lock is in force while its status (default "active") is "active" and `now` lies before its
// `expires_at_epoch` (a non-negative integer; anything else has expired).
bool org_lock_in_force(const nlohmann::json& lock, int64_t now_unix_seconds);
// Whether a member sees a brain memory entry: an administrator sees every entry; any other member
// the entries marked "company" and those whose `user_id` is the member's account.
bool org_memory_visible(const nlohmann::json& entry, bool admin, int64_t account_id);
// "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_rfc3339(std::chrono::system_clock::time_point t);

}  // namespace sivo::api::accounts
