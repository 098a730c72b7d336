#include "chat/session/compact_device.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/text.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> kCompactProfiles = {"phone",  "mobile", "android", "ios",
                                                              "iphone", "ipad",   "tablet"};
constexpr std::array<std::string_view, 4> kFullProfiles = {"desktop", "server", "workstation", "laptop"};
// Words that mark a compact device when a description contains them.
constexpr std::array<std::string_view, 8> kCompactWords = {"phone",  "mobile", "android", "ios",
                                                           "iphone", "ipad",   "tablet",  "smartphone"};

bool listed(std::string_view word, const auto& list) {
  for (std::string_view w : list)
    if (word == w) return true;
  return false;
}

bool names_compact_device(const json& value) {
  if (!value.is_string()) return false;
  const std::string lower = text::ascii_lower(text::trim(value.get_ref<const std::string&>()));
  for (std::string_view word : kCompactWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

bool is_compact_device(const Env& env, const json& client_device) {
  if (auto profile = env.get("SIVO_CHAT_DEVICE_PROFILE")) {
    const std::string word = text::ascii_lower(text::trim(*profile));
    if (listed(word, kCompactProfiles)) return true;
    if (listed(word, kFullProfiles)) return false;
  }
  if (!client_device.is_object()) return false;
  if (auto phone = client_device.find("phone");
      phone != client_device.end() && phone->is_boolean() && phone->get<bool>())
    return true;
  // Any description that names a compact device decides; the order only fixes which is read first.
  for (const char* name : {"device_profile", "device_class", "profile", "platform"}) {
    auto it = client_device.find(name);
    if (it != client_device.end() && names_compact_device(*it)) return true;
  }
  auto device = client_device.find("device");
  if (device == client_device.end() || !device->is_object()) return false;
  for (const char* name : {"device_profile", "device_class", "profile", "platform", "os"}) {
    auto it = device->find(name);
    if (it != device->end() && names_compact_device(*it)) return true;
  }
  return false;
}

}  // namespace sivo::chat
