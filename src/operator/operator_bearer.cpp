#include "operator/operator_bearer.h"

#include "core/request_context.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "db/statement.h"
#include "server/auth/token_issue.h"

namespace sivo::operator_ {
namespace {

// The subject a token of this account carries: the device account's name (any name while it has
// none), else the account's own user name.
std::string subject_of(db::Database& db, int64_t account_id) {
  if (account_id == kOwnerAccountId) {
    const auto stored = db::get_setting(db, nullptr, kOwnerAccountId, "username");
    const std::string name(stored ? text::trim(*stored) : std::string_view{});
    return name.empty() ? std::string("owner") : name;
  }
  auto reader = db.lock_read_connection();
  auto select = db::Statement::prepare_cached(reader, "SELECT username FROM users WHERE id = ?1");
  if (!select) return {};
  select->bind(1, account_id);
  if (auto row = select->step(); row && *row) return select->column_text(0);
  return {};
}

}  // namespace

std::string operator_bearer_header(db::Database& db, std::string_view secret, int64_t account_id,
                                   int64_t now_unix_seconds) {
  const std::string subject = subject_of(db, account_id);
  if (subject.empty()) return {};
  const std::string token = server::auth::issue_subject_token(db, secret, subject, now_unix_seconds);
  return token.empty() ? std::string() : "Bearer " + token;
}

}  // namespace sivo::operator_
