#include "api/integrations/settings_view.h"

#include "core/json.h"
#include "core/text.h"

namespace sivo::api::integrations_routes {

using nlohmann::json;

bool is_secret_key(std::string_view key) {
  const std::string k = text::ascii_lower(key);
  for (std::string_view part : {"token", "password", "secret", "api_key", "apikey"})
    if (k.find(part) != std::string::npos) return true;
  return false;
}

namespace {

json mask_at(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : value.items()) {
      if (is_secret_key(k) && v.is_string() && !v.get_ref<const std::string&>().empty())
        out[k] = kMask;
      else if (k == "mcp_config" && v.is_string()) {
        auto doc = parse_json(v.get_ref<const std::string&>());
        out[k] = doc ? json(dump_json(mask_at(*doc))) : json(kMask);
      } else {
        out[k] = mask_at(v);
      }
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(mask_at(v));
    return out;
  }
  return value;
}

// `posted` with every masked secret text replaced by what `stored` holds at the same place.
json unmask_at(const json& posted, const json& stored) {
  if (posted.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : posted.items()) {
      const json* old = stored.is_object() && stored.contains(k) ? &stored[k] : nullptr;
      if (is_secret_key(k) && v == json(kMask)) {
        if (old) out[k] = *old;  // no stored value: the mask itself is never kept
      } else if (k == "mcp_config" && v.is_string()) {
        auto doc = parse_json(v.get_ref<const std::string&>());
        auto old_doc =
            old && old->is_string() ? parse_json(old->get_ref<const std::string&>()) : parse_json("{}");
        out[k] = doc ? json(dump_json(unmask_at(*doc, old_doc ? *old_doc : json()))) : v;
      } else {
        out[k] = unmask_at(v, old ? *old : json());
      }
    }
    return out;
  }
  if (posted.is_array()) {
    json out = json::array();
    for (size_t i = 0; i < posted.size(); ++i)
      out.push_back(unmask_at(posted[i], stored.is_array() && i < stored.size() ? stored[i] : json()));
    return out;
  }
  return posted;
}

}  // namespace

json mask_secrets(const json& value) { return mask_at(value); }

json merge_posted_settings(const json& stored, const json& posted) {
  json out = stored.is_object() ? stored : json::object();
  if (!posted.is_object()) return out;
  const json restored = unmask_at(posted, out);
  for (const auto& [k, v] : restored.items()) out[k] = v;
  return out;
}

}  // namespace sivo::api::integrations_routes
