#include "chat/turn/turn_event_objects.h"

namespace sivo::chat {

nlohmann::ordered_json content_event(std::string_view type, std::string_view content) {
  nlohmann::ordered_json e;
  e["type"] = type;
  e["content"] = content;
  return e;
}

nlohmann::ordered_json typed_event(std::string_view type) {
  nlohmann::ordered_json e;
  e["type"] = type;
  return e;
}

}  // namespace sivo::chat
