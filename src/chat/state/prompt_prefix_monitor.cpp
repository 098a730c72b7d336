// The prompt-prefix monitor and the measured reuse table.
#include "chat/state/prompt_prefix_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"

namespace sivo::chat {
namespace {

constexpr uint64_t kOffset = 0x14650fb0739d0383ull;
constexpr uint64_t kPrime = 0x100000001b3ull;

void mix(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kPrime;
  }
}

const std::string* string_field(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  const auto it = m.find(key);
  return it != m.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The last `n` characters of a text (all of it when shorter).
std::string_view last_chars(std::string_view s, size_t n) {
  size_t i = s.size();
  size_t count = 0;
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return s.substr(i);
}

std::string show_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n')
      out += " \u23ce ";
    else
      out += c;
  }
  return out;
}

}  // namespace

MessageFingerprint fingerprint_message(const nlohmann::json& message) {
  uint64_t h = kOffset;
  const std::string* role = string_field(message, "role");
  mix(h, role ? std::string_view(*role) : std::string_view("?"));
  mix(h, std::string_view("\0", 1));
  const std::string* content = string_field(message, "content");
  if (content) mix(h, *content);
  return {h, content ? content->size() : 0};
}

void PromptPrefixTable::check(std::string_view key, const context::MessageList& messages) {
  std::vector<MessageFingerprint> current;
  current.reserve(messages.size());
  for (const auto& m : messages) current.push_back(fingerprint_message(m));

  if (!messages.empty()) {
    const std::string* first = string_field(messages.front(), "content");
    const std::string_view text = first ? std::string_view(*first) : std::string_view();
    log::out(fmt::format("[PromptHead] conversation={} msg#0 {} chars, head: {}, ends: {}", key, text.size(),
                         text::quoted_escaped(text::utf8_prefix_chars(text, 120)),
                         show_line_breaks(last_chars(text, 200))));
  }

  std::lock_guard lock(mutex_);
  const std::string owned_key(key);
  if (auto it = lists_.find(owned_key); it != lists_.end()) {
    const auto& previous = it->second;
    const size_t p = previous.size(), n = current.size();
    const size_t span = std::min(n, p > 0 ? p - 1 : 0);
    std::optional<size_t> brk;
    for (size_t j = 0; j < span; ++j) {
      if (current[j].hash != previous[j].hash) {
        brk = j;
        break;
      }
    }
    if (brk) {
      const size_t j = *brk;
      if (n < p) {
        size_t matches = 0;
        for (size_t l = 0; l < n; ++l) {
          if (current[l].hash == previous[p - n + l].hash) ++matches;
        }
        if (matches > n / 2) {
          log::out(
              fmt::format("[PrefixBreak] conversation={} history was FRONT-TRUNCATED ({} messages -> {}). "
                          "The whole prompt after "
                          "the system block is reprocessed. Rear truncation is cache-safe; dropping the "
                          "oldest turns is not.",
                          key, p, n));
        }
      }
      uint64_t thrown = 0;
      for (size_t k = 0; k < std::max<size_t>(j, 1) && k < n; ++k) thrown += current[k].content_bytes;
      const std::string* role = string_field(messages[j], "role");
      const std::string* content = string_field(messages[j], "content");
      log::out(
          fmt::format("[PrefixBreak] conversation={} message #{} ({}) was REWRITTEN (was {} chars, now {} "
                      "chars). Everything from "
                      "here is reprocessed: ~{} chars of prompt that the engine already had cached is being "
                      "thrown away this turn.",
                      key, j, role ? *role : std::string("?"), previous[j].content_bytes,
                      current[j].content_bytes, thrown));
      log::out(fmt::format("[PrefixBreak]   ...ends with: {}",
                           content ? show_line_breaks(last_chars(*content, 260)) : std::string()));
    }
  }
  lists_[owned_key] = std::move(current);
  for (auto it = lists_.begin(); lists_.size() > kMaxKeys && it != lists_.end();) {
    if (it->first == owned_key)
      ++it;
    else
      it = lists_.erase(it);
  }
}

size_t PromptPrefixTable::size() const {
  std::lock_guard lock(mutex_);
  return lists_.size();
}

bool PromptPrefixTable::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return lists_.contains(std::string(key));
}

void MeasuredReuseTable::record(int64_t conversation_id, uint32_t packed_tokens,
                                std::optional<uint64_t> reprocessed,
                                std::chrono::steady_clock::time_point now) {
  if (conversation_id <= 0) return;
  std::lock_guard lock(mutex_);
  if (entries_.size() > kMaxEntries) entries_.clear();
  entries_[conversation_id] = MeasuredReuse{now, packed_tokens, reprocessed};
}

std::optional<MeasuredReuse> MeasuredReuseTable::find(int64_t conversation_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(conversation_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t MeasuredReuseTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::pair<int64_t, MeasuredReuse>> MeasuredReuseTable::youngest(size_t count) const {
  std::vector<std::pair<int64_t, MeasuredReuse>> all;
  {
    std::lock_guard lock(mutex_);
    all.assign(entries_.begin(), entries_.end());
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.second.recorded_at > b.second.recorded_at; });
  if (all.size() > count) all.resize(count);
  return all;
}

nlohmann::ordered_json measured_reuse_item(int64_t conversation_id, const MeasuredReuse& reuse,
                                           std::chrono::steady_clock::time_point now) {
  using nlohmann::ordered_json;
  ordered_json item;
  item["conversation_id"] = conversation_id;
  item["packed_tokens"] = reuse.packed_tokens;
  if (reuse.engine_reprocessed_tokens) {
    const uint64_t r = *reuse.engine_reprocessed_tokens;
    item["engine_reprocessed_tokens"] = r;
    item["reused_tokens"] = r > reuse.packed_tokens ? uint64_t{0} : reuse.packed_tokens - r;
  } else {
    item["engine_reprocessed_tokens"] = nullptr;
    item["reused_tokens"] = nullptr;
  }
  const auto age =
      now > reuse.recorded_at ? now - reuse.recorded_at : std::chrono::steady_clock::duration::zero();
  item["age_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(age).count();
  return item;
}

}  // namespace sivo::chat
