// The main assistant agent's cloud model.
#include "chat/state/main_agent_model.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::chat {

std::optional<std::string> sivo_online_model(const std::optional<std::string>& agents) {
  if (!agents) return std::nullopt;
  const Result<nlohmann::json> list = parse_json(*agents);
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& a : *list) {
    if (!a.is_object() || a.value("id", nlohmann::json()) != "sivo") continue;
    const auto it = a.find("online_model");
    if (it == a.end() || !it->is_string()) return std::nullopt;
    std::string trimmed(text::trim(it->get<std::string>()));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
  }
  return std::nullopt;
}

bool chat_answered_in_cloud(db::Database& db, int64_t account) {
  const std::optional<std::string> model = sivo_online_model(db::get_setting(db, nullptr, account, "agents"));
  return model && *model != "none" && *model != "local" && *model != "off" && *model != "disabled";
}

}  // namespace sivo::chat
