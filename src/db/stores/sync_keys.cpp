#include "db/stores/sync_keys.h"

#include <algorithm>
#include <iterator>

namespace sivo::db {
namespace {

// An allow-list rather than a list of secrets: a key added later for a new secret is kept off the
// feed without anyone having to remember this file.
constexpr std::string_view kSyncableKeys[] = {
    "chat_context_mode", "thinking_enabled", "memory_embeddings_enabled", "notes_v1", "reminders_v1",
};

}  // namespace

bool is_syncable_setting_key(std::string_view key) {
  return std::ranges::find(kSyncableKeys, key) != std::end(kSyncableKeys);
}

}  // namespace sivo::db
