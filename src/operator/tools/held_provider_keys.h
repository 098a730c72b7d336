// The keys of sentences that add a model provider, taken out of a chat message as it comes in: the
// message is stored, read by models, shown and synced with the placeholder where the key stood,
// and the key waits here, in memory only, until the run that adds that provider takes it for the
// provider route, which stores it sealed.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace sivo::operator_ {

class HeldProviderKeys {
 public:
  // How many keys wait at most; a key held beyond them pushes out the one held first.
  static constexpr size_t kMaxHeld = 32;

  // `text` with the key of the provider sentence it is taken out (kStoredKeyPlaceholder in its
  // place, everywhere it stands); the key is held for the account and the sentence's provider,
  // replacing one held before for both. Any other text comes back as it is.
  std::string take_key_out(int64_t account_id, std::string_view text);

  // take_key_out on the text content of each user message of `messages`, a chat request's message
  // list, in place; anything that is not such a message is left as it is.
  void take_keys_out_of_messages(int64_t account_id, nlohmann::json& messages);

  // The key held for the account and the provider that `request`, a provider sentence whose key is
  // the placeholder, adds; the key leaves the holder. None for any other request or when no key is
  // held for the two.
  std::optional<std::string> claim_for(int64_t account_id, std::string_view request);

 private:
  using Slot = std::pair<int64_t, std::string>;  // the account, the provider id
  std::mutex mutex_;
  std::map<Slot, std::pair<uint64_t, std::string>> keys_;  // the order held in, the key
  uint64_t held_ = 0;
};

}  // namespace sivo::operator_
