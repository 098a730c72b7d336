#include "chat/turn/session_utilities.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chat/turn/image_description.h"
#include "core/json_depth.h"
#include "core/json_member.h"
#include "core/text.h"
#include "db/settings_store.h"

namespace sivo::chat {
namespace {

using nlohmann::json;

constexpr size_t kMaxImagePaths = 4;

}  // namespace

std::vector<std::string> load_standing_directives(db::Database& db, const RequestContext& ctx,
                                                  int64_t conversation_id) {
  if (conversation_id <= 0) return {};
  const std::optional<std::string> stored =
      db::get_setting(db, &ctx, ctx.account_id, fmt::format("standing_directives:{}", conversation_id));
  if (!stored) return {};
  const json parsed = parse_json_or_discarded(*stored);
  if (!parsed.is_array()) return {};
  std::vector<std::string> directives;
  for (const json& item : parsed)
    if (item.is_string()) directives.push_back(item.get<std::string>());
  return directives;
}

std::vector<std::string> image_attachment_paths(const json& attachments) {
  std::vector<std::string> paths = image_references(attachments);
  if (paths.size() > kMaxImagePaths) paths.resize(kMaxImagePaths);
  return paths;
}

std::optional<json> find_catalog_model(const json& catalog, const json& item) {
  if (!catalog.is_array() || !item.is_object()) return std::nullopt;
  const auto id = item.find("id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  for (const json& entry : catalog) {
    if (!entry.is_object()) continue;
    const auto own = entry.find("id");
    if (own != entry.end() && own->is_string() && *own == *id) return entry;
  }
  return std::nullopt;
}

std::optional<double> min_ram_gb_of(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find("min_ram_gb");
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace sivo::chat
