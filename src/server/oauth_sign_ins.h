// Sign-ins with an outside service that are waiting for the browser to come back: each is known
// by a random nonce that the service's redirect carries, belongs to the account that started it,
// lasts ten minutes and is used once. The callback, which a browser opens without credentials,
// acts only for the account its nonce names.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sivo::server {

class OAuthSignIns {
 public:
  static constexpr std::chrono::minutes kLifetime{10};

  // Records a new pending sign-in for the account; its nonce.
  std::string begin(int64_t account_id, std::chrono::steady_clock::time_point now);
  // The account of a live nonce (expired ones are forgotten); none for an unknown one.
  std::optional<int64_t> account_of(const std::string& nonce, std::chrono::steady_clock::time_point now);
  // Forgets the nonce: it cannot be used again.
  void finish(const std::string& nonce);

 private:
  struct Pending {
    int64_t account_id;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;
};

}  // namespace sivo::server
