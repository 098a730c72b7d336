// Settings store cache.
#include "db/settings_store_cache.h"

#include <algorithm>
#include <array>

namespace sivo::db {
namespace {

// Read by every health report. Add a key here only when every write to it goes through
// upsert_setting (a row changed by other SQL would stay stale in the cache).
constexpr std::array<std::string_view, 2> kKeptKeys = {"active_model", "operator_model"};
// Rows of other owners can be read by id; past this many entries new ones are not kept.
constexpr size_t kMaxEntries = 64;

}  // namespace

bool SettingsCache::keeps(std::string_view key) {
  return std::ranges::find(kKeptKeys, key) != kKeptKeys.end();
}

std::optional<std::optional<std::string>> SettingsCache::find(int64_t owner_id, std::string_view key) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.owner_id == owner_id && e.key == key) return e.value;
  return std::nullopt;
}

uint64_t SettingsCache::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void SettingsCache::keep(int64_t owner_id, std::string_view key, std::optional<std::string> value,
                         uint64_t generation_before_read) {
  std::lock_guard lock(mutex_);
  if (generation_ != generation_before_read) return;
  for (auto& e : entries_) {
    if (e.owner_id == owner_id && e.key == key) {
      e.value = std::move(value);
      return;
    }
  }
  if (entries_.size() < kMaxEntries) entries_.push_back({owner_id, std::string(key), std::move(value)});
}

void SettingsCache::forget_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  entries_.clear();
  stamp_.store(next_stamp(), std::memory_order_release);
}

uint64_t SettingsCache::next_stamp() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace sivo::db
