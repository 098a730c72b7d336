// JSON helpers.
#include "core/json.h"

#include <nlohmann/json.hpp>

namespace sivo {

std::string dump_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return fail(e.what());
  }
}

}  // namespace sivo
