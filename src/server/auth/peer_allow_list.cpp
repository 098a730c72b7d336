#include "server/auth/peer_allow_list.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/request_context.h"
#include "db/settings_store.h"

namespace sivo::server::auth {

bool peer_device_allowed(db::Database& db, std::string_view device_id, std::string_view entry) {
  if (device_id.empty()) return false;
  const auto stored = db::read_setting_row(db, kOwnerAccountId, kPeerAllowListKey);
  if (!stored) return false;
  const auto parsed = parse_json(*stored);
  if (!parsed || !parsed->is_object()) return false;
  const auto it = parsed->find(device_id);
  if (it == parsed->end() || !it->is_array()) return false;
  return std::ranges::any_of(*it, [&](const nlohmann::json& name) {
    return name.is_string() && name.get_ref<const std::string&>() == entry;
  });
}

}  // namespace sivo::server::auth
