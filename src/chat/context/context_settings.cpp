// Reading the chat context settings.
#include "chat/context/context_settings.h"

#include <charconv>

#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {
constexpr uint32_t kMinWindow = 2048;
}

ChatContextSettings chat_context_settings_from(const std::optional<std::string>& mode,
                                               const std::optional<std::string>& window_override) {
  ChatContextSettings s;
  if (mode && !text::trim(*mode).empty()) s.mode = *mode;
  if (window_override) {
    const std::string_view t = text::trim(*window_override);
    uint32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size() && v >= kMinWindow)
      s.window_override = v;
  }
  return s;
}

ChatContextSettings read_chat_context_settings(db::Database& db) {
  return chat_context_settings_from(db::read_setting_row(db, 1, "chat_context_mode"),
                                    db::read_setting_row(db, 1, "chat_context_window_override"));
}

}  // namespace sivo::chat
