// Provider fallback map routes.
#include "api/providers/provider_fallback_routes.h"

#include <nlohmann/json.hpp>

#include "api/common/json_body.h"
#include "api/common/route_access.h"
#include "api/common/route_deps.h"
#include "api/common/stored_size.h"
#include "core/json.h"
#include "core/log.h"
#include "db/settings_store.h"

namespace sivo::api::providers {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// At most 256 models with fallbacks, each list of at most 4 KB of references, 64 KB in all: every
// chat turn that falls back reads the whole map.
constexpr common::StoredListCaps kFallbackCaps{
    .max_entries = 256, .max_entry_bytes = 4 * 1024, .max_total_bytes = 64 * 1024};

json map_to_json(const sivo::providers::ProviderFallbackMap& map) {
  json out = json::object();
  for (const auto& [key, refs] : map) out[key] = refs;
  return out;
}

asio::awaitable<http::Response> get_fallbacks(http::Request& request, const ProvidersDeps& deps) {
  co_return http::Response::json(
      200,
      dump_json(map_to_json(sivo::providers::load_provider_fallbacks(*deps.database, &request.context))));
}

asio::awaitable<http::Response> save_fallbacks(http::Request& request, const ProvidersDeps& deps) {
  auto body = common::required_json_body(request);
  if (auto* refusal = std::get_if<http::Response>(&body)) co_return std::move(*refusal);
  const auto map = parse_fallback_map(std::get<json>(body));
  if (!map) {
    co_return http::Response::json(200,
                                   dump_json(json{{"error", "expected an object or array of model refs"}}));
  }
  const json stored = map_to_json(*map);
  if (auto refused = common::stored_list_refusal(stored, kFallbackCaps, "fallback lists"))
    co_return common::stored_size_refusal(*refused);
  // The outcome of the write is not part of the answer; a failure is logged.
  if (auto saved = db::upsert_setting(*deps.database, &request.context, kOwnerAccountId,
                                      sivo::providers::kProviderFallbacksSetting, dump_json(stored));
      !saved) {
    log::err("[Provider] saving the fallback map failed: " + saved.error().message);
  }
  co_return http::Response::json(200, dump_json(json{{"fallbacks", stored}, {"ok", true}}));
}

}  // namespace

std::optional<sivo::providers::ProviderFallbackMap> parse_fallback_map(const json& body) {
  if (!body.is_array() && !body.is_object()) return std::nullopt;
  return sivo::providers::parse_provider_fallback_map(body);
}

server::RouteTable provider_fallback_routes(const std::shared_ptr<const ProvidersDeps>& deps) {
  // Both rows read or write the settings table: they run on the blocking pool.
  return {
      {.method = "GET",
       .path = "/api/providers/fallbacks",
       .handler = common::with_deps(deps, get_fallbacks),
       .runs = server::RouteRuns::blocking},
      // The map is the whole device's: every account's chats fall back along it.
      {.method = "POST",
       .path = "/api/providers/fallbacks",
       .handler = common::with_deps(deps, save_fallbacks),
       .runs = server::RouteRuns::blocking,
       .access = server::RouteAccess::owner},
  };
}

}  // namespace sivo::api::providers
