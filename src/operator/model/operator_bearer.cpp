#include "operator/model/operator_bearer.h"

#include "server/auth/auth_state.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_issue.h"

namespace sivo::operator_ {
std::string operator_bearer_header(db::Database& db, std::string_view secret, int64_t account_id,
                                   int64_t now_unix_seconds) {
  // The subject a token of this account carries, so a route sees the account the run works for.
  const auto subject = server::auth::account_subject_name(db, account_id);
  if (!subject) return {};
  const std::string token = server::auth::issue_subject_token(db, secret, *subject, now_unix_seconds);
  return token.empty() ? std::string() : "Bearer " + token;
}

std::string operator_bearer_header(const NodeReach& node, int64_t account_id) {
  db::Database* database = node.database();
  if (!database || !node.token_secret || !node.auth) return {};
  return operator_bearer_header(*database, *node.token_secret, account_id, node.auth->now_seconds());
}

}  // namespace sivo::operator_
