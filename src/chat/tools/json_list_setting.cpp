#include "chat/tools/json_list_setting.h"

#include "core/json_depth.h"
#include "db/settings_store.h"

namespace sivo::chat::tools {

std::vector<nlohmann::json> load_json_list_setting(db::Database& db, int64_t account_id, std::string_view key) {
  const auto text = db::get_setting(db, nullptr, account_id, key);
  if (!text) return {};
  auto parsed = parse_json_or_discarded(*text);
  if (!parsed.is_array()) return {};
  return std::vector<nlohmann::json>(parsed.begin(), parsed.end());
}

void upsert_json_item_by_id(std::vector<nlohmann::json>& list, nlohmann::json item) {
  const auto id = item.is_object() ? item.find("id") : item.end();
  if (item.is_object() && id != item.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    for (auto& element : list) {
      if (!element.is_object()) continue;
      const auto other = element.find("id");
      if (other != element.end() && other->is_string() && *other == *id) {
        element = std::move(item);
        return;
      }
    }
  }
  list.push_back(std::move(item));
}

Status save_json_list_setting(db::Database& db, int64_t account_id, std::string_view key,
                              const std::vector<nlohmann::json>& list) {
  std::string text;
  try {
    text = nlohmann::json(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    text = "[]";
  }
  return db::upsert_setting(db, nullptr, account_id, key, text);
}

}  // namespace sivo::chat::tools
