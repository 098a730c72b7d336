// Issuing access tokens: bound to a new device grant (sign-in, registration, password change,
// pairing), or bare (the device's own automatic sign-in and the operator's calls into the API).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/request_context.h"
#include "db/database.h"

namespace sivo::server::auth {

struct GrantRequest {
  std::string_view subject;
  std::string_view device_id;
  std::string_view audience;  // "app" or "peer"
  std::string_view label;
};

// Records a device grant for the subject's user (the current account of `ctx` when the subject is
// the device's own account) and returns a token bound to it, carrying the token version read after
// the insert. The empty text when no token can be issued: no signing secret, or the grant could not
// be recorded (logged; no token without a grant is ever handed out here, whatever the audience).
std::string issue_device_grant_token(db::Database& db, const RequestContext* ctx, std::string_view secret,
                                     const GrantRequest& request, int64_t now_unix_seconds);

// A peer token for the device (audience "peer"), issued as issue_device_grant_token does, after
// the device's earlier live peer grants under the same account are revoked: a device holds one
// live credential of ours, so the token handed over at an earlier pairing stops working when it
// pairs again.
std::string issue_sole_peer_token(db::Database& db, const RequestContext* ctx, std::string_view secret,
                                  std::string_view subject, std::string_view device_id, std::string_view label,
                                  int64_t now_unix_seconds);

// A bare token for the subject (claims sub, exp, tv only); empty without a signing secret.
std::string issue_subject_token(db::Database& db, std::string_view secret, std::string_view subject,
                                int64_t now_unix_seconds);

}  // namespace sivo::server::auth
