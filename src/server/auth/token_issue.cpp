#include "server/auth/token_issue.h"

#include "core/log.h"
#include "db/stores/device_grants.h"
#include "server/auth/access_token.h"
#include "server/auth/crypto_kit.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_version.h"

namespace sivo::server::auth {

std::string issue_device_grant_token(db::Database& db, const RequestContext* ctx, std::string_view secret,
                                     const GrantRequest& request, int64_t now_unix_seconds) {
  if (secret.empty()) return {};
  const int64_t user_id =
      resolve_account_id(resolve_subject_user_id(db, request.subject).value_or(kOwnerAccountId), ctx);
  db::NewDeviceGrant grant;
  grant.grant_id = uuid_v4_simple();
  grant.user_id = user_id;
  grant.device_id = std::string(request.device_id);
  grant.audience = std::string(request.audience);
  grant.label = std::string(request.label);
  grant.now = now_unix_seconds;
  if (auto inserted = db::insert_device_grant(db, grant); !inserted) {
    // A token without a grant could not be revoked from the devices list; refuse to issue one.
    log::err("[Auth] a device grant could not be recorded (" + inserted.error().message + ")");
    return {};
  }
  return sign_access_token(request.subject, secret, current_token_version(db), grant.grant_id,
                           request.audience, now_unix_seconds);
}

std::string issue_sole_peer_token(db::Database& db, const RequestContext* ctx, std::string_view secret,
                                  std::string_view subject, std::string_view device_id, std::string_view label,
                                  int64_t now_unix_seconds) {
  if (secret.empty()) return {};
  const int64_t user_id =
      resolve_account_id(resolve_subject_user_id(db, subject).value_or(kOwnerAccountId), ctx);
  if (auto revoked = db::revoke_device_grants_of(db, user_id, device_id, now_unix_seconds, "peer"); !revoked) {
    // Issuing beside a grant that could not be revoked would leave two live credentials.
    log::err("[Auth] the earlier peer grants of " + std::string(device_id) +
             " could not be revoked (" + revoked.error().message + "); no new one is issued");
    return {};
  }
  return issue_device_grant_token(db, ctx, secret,
                                  {.subject = subject, .device_id = device_id, .audience = "peer", .label = label},
                                  now_unix_seconds);
}

std::string issue_subject_token(db::Database& db, std::string_view secret, std::string_view subject,
                                int64_t now_unix_seconds) {
  return sign_access_token(subject, secret, current_token_version(db), std::nullopt, "", now_unix_seconds);
}

}  // namespace sivo::server::auth
