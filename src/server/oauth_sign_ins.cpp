#include "server/oauth_sign_ins.h"

#include "server/auth/crypto_kit.h"

namespace sivo::server {

std::string OAuthSignIns::begin(int64_t account_id, std::chrono::steady_clock::time_point now) {
  std::string nonce = auth::random_hex(24);
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires <= now; });
  pending_[nonce] = Pending{account_id, now + kLifetime};
  return nonce;
}

std::optional<int64_t> OAuthSignIns::account_of(const std::string& nonce,
                                                std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.expires <= now; });
  const auto it = pending_.find(nonce);
  if (it == pending_.end()) return std::nullopt;
  return it->second.account_id;
}

void OAuthSignIns::finish(const std::string& nonce) {
  std::lock_guard lock(mutex_);
  pending_.erase(nonce);
}

}  // namespace sivo::server
