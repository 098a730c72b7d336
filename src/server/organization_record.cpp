#include "server/organization_record.h"

#include <string>

namespace sivo::server {
namespace {

nlohmann::json member_or(const nlohmann::json& object, const char* key, nlohmann::json fallback) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

std::optional<std::string_view> member_name(const nlohmann::json& member) {
  if (!member.is_object()) return std::nullopt;
  const auto it = member.find("username");
  if (it == member.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

}  // namespace

nlohmann::json organization_to_json(const nlohmann::json& organization,
                                    std::optional<std::string_view> user) {
  nlohmann::json members = member_or(organization, "members", nlohmann::json::array());
  if (!members.is_array()) members = nlohmann::json::array();
  std::string role = "member";
  for (const auto& member : members) {
    if (member_name(member) != user) continue;
    const auto it = member.is_object() ? member.find("role") : member.end();
    if (member.is_object() && it != member.end() && it->is_string()) role = it->get<std::string>();
    break;
  }
  return {{"id", member_or(organization, "id", "")},
          {"member_count", members.size()},
          {"members", std::move(members)},
          {"name", member_or(organization, "name", "Organization")},
          {"role", role},
          {"slug", member_or(organization, "slug", "organization")}};
}

}  // namespace sivo::server
