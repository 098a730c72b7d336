#include "screens/tool_call_args.h"

namespace sivo::screens {

std::string call_text_arg(const nlohmann::json& args, const char* key) {
  const auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace sivo::screens
