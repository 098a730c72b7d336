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
  } catch (const nlohmann::json::exception& e) {
    // A parse error, or a number too large for a double ("1e400"), which nlohmann reports as
    // out_of_range: both mean the text is not usable JSON, and neither may escape as a throw.
    return fail(e.what());
  }
}

}  // namespace sivo
