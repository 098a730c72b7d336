// Finding a repeated key in a JSON text.
#include "core/json_duplicate_key.h"

#include <set>
#include <vector>

#include "core/json_watch.h"

namespace sivo {

JsonWithDuplicate parse_json_noting_duplicate(std::string_view text) {
  std::vector<std::set<std::string>> open;
  std::optional<std::string> found;
  std::set<std::string> repeated;
  nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open.emplace_back();
    } else if (event == Event::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Event::key && !open.empty() && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!open.back().insert(key).second) {
        if (!found) found = key;
        repeated.insert(key);
      }
    }
    return true;
  };
  nlohmann::json value = parse_json_watched(text, cb);
  return {.value = std::move(value), .duplicate = std::move(found), .repeated = std::move(repeated)};
}

// A text the parse entry refuses (too deep) names no key: it is never read.
std::optional<std::string> first_duplicate_key(std::string_view text) {
  return parse_json_noting_duplicate(text).duplicate;
}

}  // namespace sivo
