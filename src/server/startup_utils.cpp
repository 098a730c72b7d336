#include "server/startup_utils.h"

#include <charconv>

#include "core/text.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "db/statement.h"

namespace sivo::server {
namespace {

uint64_t effective_chat_slots(db::Database& db) {
  const auto value = db::get_setting(db, nullptr, kOwnerAccountId, "chat_slots_effective");
  if (!value) return 1;
  std::string_view t = text::trim(*value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || n == 0) return 1;
  return n;
}

}  // namespace

bool main_lane_slot_free(db::Database& db, uint64_t calls_in_flight) {
  return calls_in_flight < effective_chat_slots(db);
}

std::vector<MeshDelegationRow> list_following_mesh_delegations(db::Database& db) {
  return mesh::list_followed_delegations(db);
}

}  // namespace sivo::server
