#include "operator/tools/held_provider_keys.h"

#include <algorithm>
#include <variant>

#include "operator/tools/tool_bus.h"

namespace sivo::operator_ {

namespace {

// The provider record a sentence adds, when it is one.
std::optional<ProviderRecord> provider_sentence(std::string_view text) {
  auto parsed = parse_provider_control(text);
  if (auto* record = std::get_if<ProviderRecord>(&parsed)) return std::move(*record);
  return std::nullopt;
}

}  // namespace

std::string HeldProviderKeys::take_key_out(int64_t account_id, std::string_view text) {
  const std::optional<ProviderRecord> record = provider_sentence(text);
  if (!record || record->api_key.empty() || is_stored_key_placeholder(record->api_key))
    return std::string(text);
  std::string left = with_provider_key_taken_out(text, record->api_key);
  std::lock_guard lock(mutex_);
  keys_[Slot{account_id, record->id}] = {++held_, record->api_key};
  while (keys_.size() > kMaxHeld) {
    auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
      return a.second.first < b.second.first;
    });
    keys_.erase(oldest);
  }
  return left;
}

void HeldProviderKeys::take_keys_out_of_messages(int64_t account_id, nlohmann::json& messages) {
  if (!messages.is_array()) return;
  for (nlohmann::json& message : messages) {
    if (!message.is_object() || message.value("role", "") != "user") continue;
    auto content = message.find("content");
    if (content != message.end() && content->is_string())
      *content = take_key_out(account_id, content->get_ref<const std::string&>());
  }
}

std::optional<std::string> HeldProviderKeys::claim_for(int64_t account_id, std::string_view request) {
  const std::optional<ProviderRecord> record = provider_sentence(request);
  if (!record || !is_stored_key_placeholder(record->api_key)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = keys_.find(Slot{account_id, record->id});
  if (it == keys_.end()) return std::nullopt;
  std::string key = std::move(it->second.second);
  keys_.erase(it);
  return key;
}

}  // namespace sivo::operator_
