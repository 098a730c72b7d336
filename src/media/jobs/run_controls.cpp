#include "media/jobs/run_controls.h"

#include "core/text.h"

namespace sivo::media {
namespace {

using nlohmann::json;

// The value of the first key present (even when unusable), or nothing.
const json* first_present(const json& request, std::initializer_list<const char*> keys) {
  if (!request.is_object()) return nullptr;
  for (const char* key : keys)
    if (auto it = request.find(key); it != request.end()) return &*it;
  return nullptr;
}

}  // namespace

bool is_plan_only_request(const json& request) {
  const json* value = first_present(request, {"plan_only", "dry_run"});
  return value && value->is_boolean() && value->get<bool>();
}

std::vector<std::string> request_identity_reference_paths(const json& request) {
  std::vector<std::string> paths;
  if (const json* list = first_present(request, {"identity_reference_paths", "identity_references"});
      list && list->is_array())
    for (const json& item : *list)
      if (item.is_string())
        if (std::string trimmed(text::trim(item.get_ref<const std::string&>())); !trimmed.empty())
          paths.push_back(std::move(trimmed));
  if (!paths.empty()) return paths;
  if (const json* single = first_present(request, {"identity_reference_path", "identity_reference"});
      single && single->is_string())
    if (std::string trimmed(text::trim(single->get_ref<const std::string&>())); !trimmed.empty())
      paths.push_back(std::move(trimmed));
  return paths;
}

json strip_media_run_controls(const json& request) {
  json copy = request;
  if (copy.is_object())
    for (const std::string_view key : kMediaRunControlKeys) copy.erase(std::string(key));
  return copy;
}

}  // namespace sivo::media
