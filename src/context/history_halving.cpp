// The role of a message as text.
#include "context/history_halving.h"

#include <nlohmann/json.hpp>


namespace sivo::context {

std::string message_role_text(const nlohmann::json& message) {
  if (message.is_object()) {
    if (const auto it = message.find("role"); it != message.end() && it->is_string())
      return it->get<std::string>();
  }
  return {};
}

}  // namespace sivo::context
