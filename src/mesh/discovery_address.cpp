#include "mesh/discovery_address.h"

#include <algorithm>

#include "core/text.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "mesh/endpoints.h"

namespace sivo::mesh {

std::optional<std::string> normalize_discovery_url(std::string_view text) {
  std::string_view url = text::trim(text);
  while (url.ends_with('/')) url.remove_suffix(1);
  const std::string lowered = text::ascii_lower(url);
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) return std::nullopt;
  const auto host = host_of_url(url);
  if (!host || host->find_first_of(" \t\r\n") != std::string::npos) return std::nullopt;
  return std::string(url);
}

std::vector<std::string> discovery_base_urls(const Env& env, db::Database& db) {
  const std::optional<std::string> sources[] = {
      env.get("SIVO_DISCOVERY_URL"),
      db::get_setting(db, nullptr, kOwnerAccountId, "discovery_url"),
      db::get_setting(db, nullptr, kOwnerAccountId, "sivo_discovery_url"),
  };
  std::vector<std::string> urls;
  for (const auto& source : sources) {
    if (!source) continue;
    auto url = normalize_discovery_url(*source);
    if (url && std::ranges::find(urls, *url) == urls.end()) urls.push_back(*url);
  }
  return urls;
}

std::optional<std::string> pin_discovery_url(const Env& env, db::Database& db, EnvOverrides& overrides) {
  const std::vector<std::string> urls = discovery_base_urls(env, db);
  if (urls.empty()) return std::nullopt;
  overrides.set("SIVO_DISCOVERY_URL", urls.front());
  (void)db::upsert_setting(db, nullptr, kOwnerAccountId, "discovery_url", urls.front());
  return urls.front();
}

}  // namespace sivo::mesh
