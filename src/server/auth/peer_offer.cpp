#include "server/auth/peer_offer.h"

#include "core/log.h"
#include "db/stores/device_grants.h"
#include "server/auth/subject_user.h"
#include "server/auth/token_issue.h"

namespace sivo::server::auth {

PeerCredentialOffer build_peer_credential_offer(const OfferingDevice& self, std::string_view owner_name,
                                                OfferedPeer peer, int64_t now_unix_seconds) {
  PeerCredentialOffer offer;
  offer.body = {{"device_id", std::string(self.device_id)}, {"device_name", std::string(self.device_name)}};
  // The earlier peer credentials of this device stop working: otherwise every repeated offer would
  // leave one more live grant behind that nobody can see or take back.
  if (auto user = resolve_subject_user_id(self.database, owner_name)) {
    if (auto revoked =
            db::revoke_device_grants_of(self.database, *user, peer.device_id, now_unix_seconds, "peer");
        !revoked)
      log::err("[Mesh] earlier peer grants of " + peer.device_id +
               " could not be revoked: " + revoked.error().message);
  }
  offer.body["peer_token"] =
      issue_device_grant_token(self.database, nullptr, self.jwt_secret,
                               {owner_name, peer.device_id, "peer", peer.name}, now_unix_seconds);
  offer.peer = std::move(peer);
  return offer;
}

}  // namespace sivo::server::auth
