// The window script's ability table, embedded at build.
#include "chat/history/window_script.h"

#include "sivo_chat_history_embedded.h"

namespace sivo::chat {

std::string_view window_script_text() { return resources::window_abilities_js(); }

}  // namespace sivo::chat
