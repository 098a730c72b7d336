#include "api/media/phone_profile.h"

#include <nlohmann/json.hpp>
#include <string>

#include "core/text.h"

namespace sivo::api::media_routes {

namespace {

// A header's value when it is visible ASCII (tabs allowed), lower-cased; empty otherwise.
std::string visible_header(const http::Request& request, std::string_view name) {
  const std::string value(request.headers.get(name).value_or(""));
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "";
  return text::ascii_lower(value);
}

}  // namespace

// A request from a phone renders with the phone's profile and the quality tier unless the body
// names them (presence decides, not value).
void apply_mobile_device_profile(const http::Request& request, nlohmann::json& body) {
  if (!body.is_object()) return;
  const std::string mobile = visible_header(request, "sec-ch-ua-mobile");
  const std::string agent = visible_header(request, "user-agent");
  bool phone = mobile.find("?1") != std::string::npos;
  for (const char* word : {"android", "iphone", "ipad", "mobile"})
    phone = phone || agent.find(word) != std::string::npos;
  if (!phone) return;
  auto has_any = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys)
      if (body.contains(k)) return true;
    return false;
  };
  if (!has_any({"device_profile", "target_device", "runtime_profile", "image_device_profile"}))
    body["device_profile"] = "phone";
  if (!has_any({"quality_tier", "tier", "steps", "width", "height"})) body["quality_tier"] = "quality";
}

}  // namespace sivo::api::media_routes
