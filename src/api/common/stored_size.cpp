#include "api/common/stored_size.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/json.h"

namespace sivo::api::common {
namespace {

// "8 MB", "64 KB" or "300 bytes": the largest unit the size is a whole number of.
std::string size_text(size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
    return std::to_string(bytes / (1024 * 1024)) + " MB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

std::optional<std::string> stored_list_refusal(const nlohmann::json& list, StoredListCaps caps,
                                               std::string_view what) {
  const bool many = list.is_array() || list.is_object();  // an object's entries are its members' values
  const size_t entries = many ? list.size() : 1;
  if (entries > caps.max_entries)
    return "Too many " + std::string(what) + ": at most " + std::to_string(caps.max_entries) + " are kept.";
  size_t total = 0;
  auto too_long = [&](const nlohmann::json& entry) {
    const size_t bytes = dump_json(entry).size();
    total += bytes + 1;
    return bytes > caps.max_entry_bytes;
  };
  const bool over = many ? std::ranges::any_of(list, too_long) : too_long(list);
  if (over)
    return "One of the " + std::string(what) + " is too large: each holds at most " +
           size_text(caps.max_entry_bytes) + ".";
  if (total > caps.max_total_bytes)
    return "The " + std::string(what) + " together hold at most " + size_text(caps.max_total_bytes) +
           ": remove some first.";
  return std::nullopt;
}

http::Response bounded_answer(const nlohmann::json& out) {
  int status = 200;
  if (const auto it = out.is_object() ? out.find("limit_exceeded") : out.end(); it != out.end())
    status = *it == "count" ? 409 : *it == "size" ? 413 : 200;
  return http::Response::json(status, dump_json(out));
}

http::Response stored_size_refusal(std::string_view message) {
  return http::Response::json(413, dump_json(nlohmann::json{{"error", message}, {"ok", false}}));
}

}  // namespace sivo::api::common
