// Removing one account's data from this device: the plan (which user ids, how many rows of each
// kind, which settings, who becomes the primary account) and the removal itself in one
// transaction. When the primary account goes and another stays, that account's rows move to user
// 1 in the same transaction, so nothing it owned is left under an id nobody resolves to.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "db/database.h"

namespace sivo::db {

struct AccountRemovalPlan {
  std::string username;
  bool is_primary = false;
  bool last_account = false;
  std::optional<int64_t> users_row;
  std::vector<int64_t> user_ids;
  std::vector<std::pair<int64_t, std::string>> settings_entries;
  std::optional<std::string> promote_to_primary;
  std::optional<int64_t> promoted_user_id;  // the promoted account's own users row, when it has one
  // The account's conversations (their key-value slot files) and the upload references its
  // messages, memories and inbox rows name, sorted and each once (its upload files).
  std::vector<int64_t> conversation_ids;
  std::vector<std::string> upload_refs;
  nlohmann::json counts = nlohmann::json::object();
};

// Adds the upload references a text names: each piece after "/api/uploads/", cut at the first
// blank, quote, "#", ")", ",", "?", backslash, "]" or "}", with its slashes trimmed; a piece with an
// empty, "." or ".." segment is skipped.
void collect_upload_refs(std::string_view text, std::vector<std::string>& refs);

// The plan for the trimmed name; the error "username required" for a blank one. Failing queries
// give empty lists and zero counts.
Result<AccountRemovalPlan> plan_account_removal(Database& db, std::string_view target);

// The plan as the route shows it: username, is_primary, last_account, user_ids, keeps_users_row,
// keeps_sign_in, promote_to_primary, counts.
nlohmann::json plan_answer(const AccountRemovalPlan& plan);

// Deletes the account's rows and settings, promotes the next primary account (its rows re-keyed to
// user 1) and deletes the users row, all in one transaction; a failure rolls everything back and
// is reported as "<what>: <database error>". A table that does not exist is skipped. Per-account
// sync cursors are kept, so peers do not replay their history. The removed account's device grants
// are revoked at `now` in the same transaction (its tokens stop working; other accounts' stay).
Status remove_account_rows(Database& db, const AccountRemovalPlan& plan, int64_t now);

}  // namespace sivo::db
