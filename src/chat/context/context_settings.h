// The chat's context settings of user 1: the context mode and the optional fixed window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sivo::db {
class Database;
}

namespace sivo::chat {

struct ChatContextSettings {
  std::string mode = "adaptive";            // `chat_context_mode` as stored when not blank
  std::optional<uint32_t> window_override;  // `chat_context_window_override` when it reads >= 2048
};

// From the raw setting values (nothing when a row is missing).
ChatContextSettings chat_context_settings_from(const std::optional<std::string>& mode,
                                               const std::optional<std::string>& window_override);

// Blocking: reads both settings of user 1.
ChatContextSettings read_chat_context_settings(db::Database& db);

}  // namespace sivo::chat
