// At-rest protection of provider API keys: AES-256-GCM under a per-install key kept in a 0600 file
// of the data folder. Stored keys have the form "enc:v1:" + base64(nonce | ciphertext | tag), so
// the settings row (and any copy of it) never holds a key in clear.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "providers/model_provider.h"

namespace sivo::providers {

// The key file's name inside the data folder.
inline constexpr std::string_view kProviderKeyFileName = "provider_keys.key";
// The prefix of a sealed key.
inline constexpr std::string_view kSealedKeyPrefix = "enc:v1:";

class ProviderKeyVault {
 public:
  // Reads the key file of `data_dir`, creating it (32 random bytes, mode 0600) when missing. A
  // file of the wrong size or one that cannot be read or created is an error.
  static Result<ProviderKeyVault> open(const std::filesystem::path& data_dir);

  // The sealed form of a key (a fresh random nonce every time). Empty stays empty.
  Result<std::string> seal(std::string_view api_key) const;
  // The key in clear. A text without the sealed prefix is an unsealed key kept from before and is
  // returned as it is; a sealed key that does not open under this install's key is an error.
  Result<std::string> unseal(std::string_view stored) const;

  static bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedKeyPrefix); }

 private:
  explicit ProviderKeyVault(const std::array<unsigned char, 32>& key) : key_(key) {}
  std::array<unsigned char, 32> key_;
};

// The key to send to `provider`, the one place every outbound provider request takes it from: the
// stored key opened with `vault`, an unsealed key kept from before as it is, no key as none. A
// sealed key without a vault, or one that does not open, is an error naming the provider; the
// sealed text is never handed out, so it can never reach a provider as a credential.
Result<std::string> usable_api_key(const ModelProvider& provider, const Result<ProviderKeyVault>& vault);

}  // namespace sivo::providers
