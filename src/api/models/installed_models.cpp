#include "api/models/installed_models.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/common/route_access.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "api/models/setup_recommendation.h"
#include "api/models/sivolith_registry.h"
#include "context/local_model_profile.h"
#include "core/json.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "lanes/engine_client.h"
#include "lanes/model_files.h"

namespace sivo::api::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string category_of(const std::string& lower) {
  if (lower.starts_with("sivo-")) return "helper";
  for (const char* w :
       {"mmproj", "sdxl", "stable-diffusion", "vae", "clip", "t5xxl", "umt5", "flux", "wan", "hunyuan"})
    if (lower.find(w) != std::string::npos) return "media";
  return "chat";
}

// length x 100 < largest x 90, without overflow for any file size.
bool below_ninety_percent(uint64_t length, uint64_t largest) {
  uint64_t a = 0, b = 0;
  if (!__builtin_mul_overflow(length, 10, &a) && !__builtin_mul_overflow(largest, 9, &b)) return a < b;
  return static_cast<long double>(length) * 10 < static_cast<long double>(largest) * 9;
}

std::string size_gb(uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1073741824.0);
}

}  // namespace

std::vector<json> ollama_installed_models(HttpClient& http, const std::vector<uint16_t>& ports,
                                          const std::string& active, const std::vector<json>& listed) {
  using namespace std::chrono_literals;
  std::vector<json> out;
  for (uint16_t port : ports) {
    // Our lane key is never sent to a server the node did not start; the status is not looked at.
    const auto answer = http.fetch(lanes::lane_get_request(nullptr, port, "/api/tags", 3s));
    if (!answer) continue;
    const auto body = parse_json(answer->body);
    if (!body || !body->is_object() || !body->contains("models") || !(*body)["models"].is_array()) continue;
    // The first instance with a model list is the only one asked.
    for (const json& element : (*body)["models"]) {
      const std::string name = element.is_object() && element.contains("name") && element["name"].is_string()
                                   ? element["name"].get<std::string>()
                                   : std::string();
      const auto named = [&name](const json& m) { return m.is_object() && m.value("name", json()) == json(name); };
      if (name.empty() || std::ranges::any_of(listed, named) || std::ranges::any_of(out, named)) continue;
      const json* details = element.contains("details") ? &element["details"] : nullptr;
      const json size = element.contains("size") && element["size"].is_number_unsigned() ? element["size"] : json(0);
      const bool is_active = model_ids_match(name, active);
      out.push_back(json{{"active", is_active},
                         {"name", name},
                         {"parameter_size", details && details->is_object() && details->contains("parameter_size") &&
                                                    (*details)["parameter_size"].is_string()
                                                ? (*details)["parameter_size"]
                                                : json("")},
                         {"port", port},
                         {"served", true},
                         {"size", size},
                         {"size_gb", size_gb(size.get<uint64_t>())},
                         {"source", "ollama"},
                         {"status", is_active ? "active" : "loaded"},
                         {"switchable", true}});
    }
    break;
  }
  return out;
}

std::vector<json> scan_installed_models(const lanes::FolderContext& ctx) {
  std::vector<json> out;
  std::vector<std::string> seen;
  for (const auto& dir : model_scan_folders(ctx)) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path p = it->path();
      const std::string name = p.filename().string();
      if (!text::is_valid_utf8(name) || !name.ends_with(".gguf")) continue;
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
      seen.push_back(name);
      if (!lanes::is_primary_model_file(p)) continue;
      const auto shards = lanes::split_model_parts(p);
      std::vector<std::optional<uint64_t>> lengths;
      for (const auto& s : shards) {
        std::error_code sec;
        const auto n = fs::file_size(s, sec);
        lengths.push_back(sec ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(n)));
      }
      uint64_t largest = 0;
      for (size_t i = 1; i < lengths.size(); ++i)
        if (lengths[i]) largest = std::max(largest, *lengths[i]);
      json reason = nullptr, filename = nullptr;
      for (size_t i = 0; i < shards.size(); ++i) {
        const auto& len = lengths[i];
        std::optional<std::string> why;
        if (!len)
          why = "missing shard";
        else if (*len == 0)
          why = "empty shard";
        else if (i > 0 && largest > 1073741824ULL && below_ninety_percent(*len, largest))
          why = "truncated shard";
        if (why) {
          reason = *why;
          filename = shards[i].filename().string();
          break;
        }
      }
      const std::string lower = text::ascii_lower(name);
      json repo = nullptr;
      if (lower.find("gpt-oss-120b") != std::string::npos)
        repo = "ggml-org/gpt-oss-120b-GGUF";
      else if (lower.find("gpt-oss-20b") != std::string::npos)
        repo = "ggml-org/gpt-oss-20b-GGUF";
      const bool broken = !reason.is_null();
      out.push_back(json{{"category", category_of(lower)},
                         {"name", name},
                         {"path", text::lossy_utf8(p.string())},
                         {"repair_available", broken && !repo.is_null()},
                         {"repair_filename", filename},
                         {"repair_model_id", repo},
                         {"repair_reason", reason},
                         {"repair_status", broken ? "broken" : "ok"},
                         {"shard_count", shards.size()},
                         {"size", lanes::model_file_bytes(p)},
                         {"source", "local"}});
    }
  }
  return out;
}

boost::asio::awaitable<std::vector<std::string>> list_local_server_models(const ModelsDeps& deps) {
  const uint16_t main = deps.lanes.main_lane_port, op = deps.lanes.operator_lane_port;
  // Named: g++ 12 destroys a temporary argument of an awaited call twice, and this one holds a
  // share of the lane records.
  auto probe = [keys = deps.lanes.api_keys, main, op] {
    return lanes::probe_local_server_models(*keys, main, op);
  };
  std::vector<std::string> none;
  co_return co_await off_io(deps.lanes.blocking_pool, std::move(probe), std::move(none));
}

boost::asio::awaitable<http::Response> get_installed_models(http::Request& request, const ModelsDeps& deps) {
  if (auto refusal = common::local_host_or_auth(deps.keys, request))
    co_return http::Response::json(200, dump_json(*refusal));
  const lanes::FolderContext folders = route_folders(deps.lanes);
  std::vector<json> models = scan_installed_models(folders);
  auto resolving = resolved_active_model(deps);
  const std::string active = co_await std::move(resolving);
  const std::vector<std::string> served = co_await list_local_server_models(deps);
  for (auto& m : models) {
    const std::string name = m["name"];
    const bool is_served = std::any_of(served.begin(), served.end(),
                                       [&](const std::string& s) { return model_ids_match(s, name); });
    const bool is_active = model_ids_match(name, active);
    const bool repair = m["repair_available"] == true || m["repair_status"] == "broken";
    m["served"] = is_served;
    m["active"] = is_active;
    m["size_gb"] = size_gb(m["size"].get<uint64_t>());
    if (const auto profile = context::lookup_local_model_profile(name))
      m["kv_bytes_per_token"] = profile->kv_bytes_per_token;
    m["switchable"] = !repair && m.value("category", "chat") == "chat";
    m["status"] = repair      ? "repair_needed"
                  : is_served ? (is_active ? "active" : "loaded")
                              : "installed_not_loaded";
  }
  FindModelFile find = model_file_finder(deps);
  auto seeds_of = [find] { return sivolith_candidate_status(false, find); };
  json seeds = co_await off_io(deps.lanes.blocking_pool, seeds_of, json::object());
  auto ask_ollama = [http = deps.lanes.http_client, ports = deps.ollama_ports, active, models] {
    return http ? ollama_installed_models(*http, ports, active, models) : std::vector<json>{};
  };
  std::vector<json> ollama = co_await off_io(deps.lanes.blocking_pool, std::move(ask_ollama), std::vector<json>{});
  for (json& m : ollama) models.push_back(std::move(m));
  co_return http::Response::json(200, dump_json(json{{"active_model", active},
                                                     {"models", models},
                                                     {"served_models", served},
                                                     {"sivolith_candidates", std::move(seeds)}}));
}

}  // namespace sivo::api::models
