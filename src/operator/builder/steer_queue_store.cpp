#include "operator/builder/steer_queue_store.h"

#include <nlohmann/json.hpp>

#include "db/settings_document.h"
#include "db/settings_store.h"
#include "operator/kernel/steer_queue.h"

namespace sivo::operator_::builder {

std::vector<std::string> take_steer_queue(db::Database& db, db::SettingsKeyLocks& locks, int64_t account_id,
                                          int64_t conversation_id) {
  const std::string key = kernel::steer_queue_key(conversation_id);
  const auto held = locks.lock({account_id, key});
  std::vector<std::string> texts = kernel::parse_steer_queue(db::get_setting(db, nullptr, account_id, key));
  // A failed write leaves the queue as it was; its texts still reach this turn.
  if (!texts.empty()) (void)db::upsert_setting(db, nullptr, account_id, key, "[]");
  return texts;
}

void post_steer_message(db::Database& db, db::SettingsKeyLocks& locks, int64_t account_id,
                        int64_t conversation_id, const std::string& text) {
  const std::string key = kernel::steer_queue_key(conversation_id);
  const auto held = locks.lock({account_id, key});
  nlohmann::json list = nlohmann::json::array();
  for (auto& t : kernel::parse_steer_queue(db::get_setting(db, nullptr, account_id, key))) list.push_back(t);
  list.push_back(text);
  (void)db::upsert_setting(db, nullptr, account_id, key, list.dump());
}

}  // namespace sivo::operator_::builder
