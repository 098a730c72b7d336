#include "api/models/store_search.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/models/installed_models.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "api/models/setup_recommendation.h"
#include "api/models/store_order.h"
#include "api/models/store_recommendations.h"
#include "core/json.h"
#include "core/json_depth.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "db/settings_store.h"
#include "http/percent_decode.h"
#include "lanes/gpu_inventory.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text::trim(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

double one_decimal(double x) { return std::round(x * 10.0) / 10.0; }

bool has_tag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// The category filter on the capability tags; categories without a tag of their own pass all.
bool passes_category(std::string_view category, const std::vector<std::string>& caps) {
  if (category == "chat") return has_tag(caps, "chat") || has_tag(caps, "general");
  if (category == "coding") return has_tag(caps, "coding");
  if (category == "reasoning" || category == "thinking") return has_tag(caps, "reasoning");
  if (category == "vision") return has_tag(caps, "vision");
  if (category == "embedding") return has_tag(caps, "embedding");
  return true;
}

// The hit as a store item, or none when it is skipped.
std::optional<json> store_item(const HubOrigins& hub, const StoreSearchParams& params, const json& hit,
                               const DeviceMemory& device, double query_param_b,
                               const std::vector<std::string>& installed_keys) {
  if (!hit.is_object()) return std::nullopt;
  const auto id_it = hit.contains("modelId") ? hit.find("modelId") : hit.find("id");
  if (id_it == hit.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().empty())
    return std::nullopt;
  const std::string id = id_it->get<std::string>();
  if (const auto g = hit.find("gated");
      g != hit.end() && !g->is_null() && !(g->is_boolean() && !g->get<bool>()))
    return std::nullopt;
  if (const auto p = hit.find("private"); p != hit.end() && p->is_boolean() && p->get<bool>())
    return std::nullopt;

  // A count as a non-negative whole number, however the JSON holds it.
  const auto unsigned_at = [&](const char* key) -> uint64_t {
    const auto it = hit.find(key);
    if (it == hit.end() || !it->is_number_integer()) return 0;
    return it->is_number_unsigned() ? it->get<uint64_t>() : static_cast<uint64_t>(std::max<int64_t>(it->get<int64_t>(), 0));
  };
  std::string last_modified;
  if (const auto it = hit.find("lastModified"); it != hit.end()) {
    if (it->is_string()) last_modified = it->get<std::string>();
  } else if (const auto old = hit.find("last_modified"); old != hit.end() && old->is_string()) {
    last_modified = old->get<std::string>();
  }
  std::vector<std::string> tags;
  if (const auto it = hit.find("tags"); it != hit.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_string()) tags.push_back(t.get<std::string>());
  }
  std::string pipeline;
  if (const auto it = hit.find("pipeline_tag"); it != hit.end() && it->is_string())
    pipeline = it->get<std::string>();

  const std::string_view author = repo_author(id);
  const std::string_view name = repo_name(id);
  const double param_b = param_b_from_text(id);
  const double estimated = estimate_size_gb(param_b);
  const std::vector<std::string> caps = capability_tags(id, tags, pipeline);
  if (!passes_category(params.category, caps)) return std::nullopt;

  const bool near = param_b > 0 && query_param_b > 0 && std::abs(param_b - query_param_b) <= 2;
  if (!near) {
    if (params.min_size && estimated < *params.min_size) return std::nullopt;
    if (params.max_size && estimated > 0 && estimated > *params.max_size) return std::nullopt;
  }
  const DeviceFit fit = classify_device_fit(estimated, device);
  if (!params.fit_all && !fit.allowed()) return std::nullopt;
  const PlatformBadge badge = platform_badge(estimated);

  bool installed = false;
  const std::string key = store_model_key(id);
  if (!key.empty()) {
    installed = std::any_of(installed_keys.begin(), installed_keys.end(),
                            [&](const std::string& k) { return store_model_keys_match(key, k); });
  }
  json item = {{"author", std::string(author)},
               {"biggest_vram_gb", one_decimal(device.biggest_vram_gb)},
               {"capabilities", caps},
               {"device_class_icon", std::string(badge.icon)},
               {"device_class_tag", std::string(badge.tag)},
               {"device_fit", std::string(fit.colour)},
               {"device_fit_icon", std::string(fit.icon)},
               {"device_fit_label", std::string(fit.label)},
               {"device_fit_reason", std::string(fit.reason)},
               {"device_fit_visible_in_fit", fit.allowed()},
               {"downloads", unsigned_at("downloads")},
               {"estimated_gb", estimated},
               {"fits_gpu", std::string(gpu_fit_word(estimated, device))},
               {"hf_url", hub.origin + "/" + id},
               {"id", id},
               {"installed", installed},
               {"last_modified", last_modified},
               {"likes", unsigned_at("likes")},
               {"load_fit_allowed", fit.allowed()},
               {"load_fit_label", fit.allowed() ? "load_allowed" : "refuse_no_fit"},
               {"model_store_fit_mode", params.fit_all ? "all" : "fit"},
               {"name", std::string(name)},
               {"param_b", param_b},
               {"pipeline", pipeline},
               {"quality_score", compute_quality_score(name, author)},
               {"query_score", compute_query_score(params.q, name, author)},
               {"size_hint", size_hint_text(id)},
               {"source", "huggingface"},
               {"speed", std::string(speed_tier(param_b))},
               {"tags", tags},
               {"total_ram_gb", one_decimal(device.total_ram_gb)},
               {"total_vram_gb", one_decimal(device.total_vram_gb)}};
  return item;
}

}  // namespace

StoreSearchParams read_store_search_params(const http::QueryParams& query) {
  StoreSearchParams p;
  const auto text_of = [&](std::string_view name) {
    return std::string(text::trim(query.get(name).value_or("")));
  };
  const auto number_of = [&](std::string_view name) -> std::optional<double> {
    const auto v = query.get(name);
    return v ? parse_number(*v) : std::nullopt;
  };
  p.q = text_of("q");
  p.category = text_of("category");
  if (query.has("sort")) p.sort = text::ascii_lower(text_of("sort"));
  p.min_size = number_of("min_size");
  p.max_size = number_of("max_size");
  p.fit_all = text::ascii_lower(text_of("fit")) == "all";
  if (auto v = number_of("device_ram_gb"); v && std::isfinite(*v) && *v > 0) p.device_ram_gb = v;
  if (auto v = number_of("device_vram_gb"); v && std::isfinite(*v) && *v >= 0) p.device_vram_gb = v;
  if (auto v = number_of("device_biggest_vram_gb"); v && std::isfinite(*v) && *v >= 0)
    p.device_biggest_vram_gb = v;
  if (const auto v = query.get("limit")) {
    if (auto n = parse_unsigned(*v)) p.limit = static_cast<uint32_t>(std::clamp<uint64_t>(*n, 1, 100));
  }
  if (const auto v = query.get("installed_models_fixture"))
    p.installed_fixture = comma_list(*v);
  else if (const auto extra = query.get("installed_models"))
    p.installed_extra = comma_list(*extra);
  p.hidden_recommendations = comma_list(query.get("hidden_recommendations").value_or(""));
  p.current_model = std::string(text::trim(query.get("current_model").value_or("")));
  p.device_class = query.get("device_class");
  p.os_theme = query.get("os_theme");
  p.network = query.get("network");
  return p;
}

std::string hub_search_text(std::string_view q, std::string_view category) {
  std::string words(q);
  std::replace_if(
      words.begin(), words.end(), [](char c) { return c == ':' || c == '_' || c == '/'; }, ' ');
  if (!category.empty()) {
    std::string added;
    if (category == "coding")
      added = "coder code";
    else if (category == "thinking" || category == "reasoning")
      added = "reasoning";
    else if (category == "vision" || category == "visual")
      added = "vision";
    else if (category == "embedding" || category == "embed")
      added = "embed";
    else if (category == "chat")
      added = "instruct chat";
    else if (category == "small")
      added = "1b 0.5b small";
    else if (category == "medium")
      added = "7b 9b";
    else if (category == "large")
      added = "27b 30b 35b 70b";
    else
      added = std::string(category);
    words = words.empty() ? added : words + " " + added;
  }
  return std::string(text::trim(words));
}

uint32_t hub_hit_count(const StoreSearchParams& p) {
  const bool size_filter = p.min_size.has_value() || p.max_size.has_value();
  if (p.q.empty() && size_filter) return 500;
  if (!p.category.empty() && p.q.empty()) return 320;
  if (size_filter) return 260;
  return std::clamp<uint32_t>(4 * p.limit, 120, 240);
}

std::string hub_listing_url(const HubOrigins& hub, const StoreSearchParams& p) {
  std::string url = hub.origin +
                    "/api/models?filter=gguf&sort=" + (p.sort == "recent" ? "lastModified" : "downloads") +
                    "&direction=-1&limit=" + std::to_string(hub_hit_count(p)) +
                    "&expand%5B%5D=gated&expand%5B%5D=private&expand%5B%5D=downloads&expand%5B%5D=likes"
                    "&expand%5B%5D=lastModified&expand%5B%5D=tags&expand%5B%5D=pipeline_tag";
  const std::string search = hub_search_text(p.q, p.category);
  if (!search.empty()) url += "&search=" + http::percent_encode_component(search);
  return url;
}

DeviceMemory store_device_memory(const std::vector<uint64_t>& gpu_total_mb, uint64_t ram_mb,
                                 const StoreSearchParams& p, bool& overridden) {
  DeviceMemory d;
  for (uint64_t mb : gpu_total_mb) {
    const double gb = static_cast<double>(mb) / 1024.0;
    d.total_vram_gb += gb;
    d.biggest_vram_gb = std::max(d.biggest_vram_gb, gb);
  }
  d.total_ram_gb = static_cast<double>(ram_mb) / 1024.0;
  overridden = p.device_ram_gb || p.device_vram_gb || p.device_biggest_vram_gb;
  if (p.device_vram_gb) d.total_vram_gb = *p.device_vram_gb;
  if (p.device_biggest_vram_gb)
    d.biggest_vram_gb = *p.device_biggest_vram_gb;
  else if (p.device_vram_gb)
    d.biggest_vram_gb = *p.device_vram_gb;
  d.total_vram_gb = std::max(d.total_vram_gb, 0.0);
  d.biggest_vram_gb = std::max(d.biggest_vram_gb, 0.0);
  if (d.total_vram_gb > 0) d.biggest_vram_gb = std::min(d.biggest_vram_gb, d.total_vram_gb);
  if (p.device_ram_gb) d.total_ram_gb = *p.device_ram_gb;
  d.total_ram_gb = std::max(d.total_ram_gb, 0.0);
  return d;
}

json build_store_search(const HubOrigins& hub, const StoreSearchParams& params, const json& hits,
                        const DeviceMemory& device, bool overridden,
                        const std::vector<std::string>& installed_names) {
  std::vector<std::string> keys;
  for (const auto& name : installed_names) {
    std::string k = store_model_key(name);
    if (!k.empty()) keys.push_back(std::move(k));
  }
  const double query_param_b = param_b_from_text(params.q);
  std::vector<json> items;
  if (hits.is_array()) {
    for (const auto& hit : hits) {
      if (auto item = store_item(hub, params, hit, device, query_param_b, keys))
        items.push_back(std::move(*item));
    }
  }
  std::stable_sort(items.begin(), items.end(), [&](const json& a, const json& b) {
    return compare_store_models(params.q, params.sort, a, b);
  });
  if (items.size() > params.limit) items.resize(params.limit);
  const size_t count = items.size();
  return json{{"count", count},
              {"device_profile",
               {{"biggest_vram_gb", one_decimal(device.biggest_vram_gb)},
                {"override", overridden},
                {"total_ram_gb", one_decimal(device.total_ram_gb)},
                {"total_vram_gb", one_decimal(device.total_vram_gb)}}},
              {"fit_mode", params.fit_all ? "all" : "fit"},
              {"models", std::move(items)},
              {"query", params.q},
              {"source", "huggingface"}};
}

boost::asio::awaitable<http::Response> model_store_search(http::Request& request, const ModelsDeps& deps) {
  const StoreSearchParams params = read_store_search_params(http::QueryParams(request.query));
  const HubOrigins hub = hub_origins_from_env();
  std::shared_ptr<HttpClient> client = deps.lanes.http_client;
  std::shared_ptr<lanes::GpuInventoryCache> gpus = deps.lanes.gpu_inventory;
  const lanes::FolderContext folders = route_folders(deps.lanes);
  const std::string url = hub_listing_url(hub, params);
  struct Measured {
    json hits;
    std::vector<uint64_t> gpu_total_mb;
    uint64_t ram_mb = 0;
    std::vector<std::string> installed;
    json seeds;
  };
  FindModelFile find = model_file_finder(deps);
  // The hub request, the GPU probe, the RAM reading and the folder scan all block: one step off
  // the io thread.
  auto measure = [client, gpus, folders, url, find, fixture = params.installed_fixture] {
    Measured m;
    HttpRequest hub_request;
    hub_request.url = url;
    hub_request.headers.emplace_back("User-Agent", "Sivo/1.0");
    hub_request.connect_timeout = std::chrono::seconds(10);
    hub_request.total_timeout = std::chrono::seconds(10);
    hub_request.no_proxy = is_loopback_url(url);
    hub_request.max_body_bytes = size_t{64} << 20;
    if (auto got = client->fetch(std::move(hub_request))) m.hits = parse_json_or_discarded(got->body);
    if (gpus)
      for (const auto& gpu : gpus->read()) m.gpu_total_mb.push_back(gpu.vram_total_mb);
    m.ram_mb = lanes::read_mem_total_mb();
    if (!fixture) {
      for (const auto& entry : scan_installed_models(folders)) {
        if (const auto it = entry.find("name"); it != entry.end() && it->is_string())
          m.installed.push_back(it->get<std::string>());
      }
    }
    m.seeds = sivolith_candidate_status(false, find);
    return m;
  };
  Measured m = co_await off_io(deps.lanes.blocking_pool, measure, Measured{});
  std::vector<std::string> installed =
      params.installed_fixture ? *params.installed_fixture : std::move(m.installed);
  if (!params.installed_fixture)
    installed.insert(installed.end(), params.installed_extra.begin(), params.installed_extra.end());
  bool overridden = false;
  const DeviceMemory device = store_device_memory(m.gpu_total_mb, m.ram_mb, params, overridden);
  json answer = build_store_search(hub, params, m.hits, device, overridden, installed);
  // The device's figures in MiB, as the setup recommendation reads them.
  const auto mib = [](double gb) -> uint64_t {
    const double v = std::round(gb * 1024.0);
    if (!(v > 0)) return 0;
    return v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
  };
  SetupHints hints{.device_class = params.device_class,
                   .ram_mb = mib(device.total_ram_gb),
                   .vram_mb = mib(device.total_vram_gb),
                   .biggest_vram_mb = mib(device.biggest_vram_gb),
                   .mobile = false,
                   .os_theme = params.os_theme,
                   .network = params.network};
  db::Database* database = deps.database;
  // The chat model as the chat resolves it, asked only when the page names no current model.
  std::string active;
  if (params.current_model.empty()) {
    auto resolving = resolved_active_model(deps);
    active = co_await std::move(resolving);
  }
  // The registry file, the model folders and the settings are blocking reads.
  auto advise = [hints, find, database, params, installed, active] {
    json setup = build_setup_recommendation(hints, ProcessEnv::instance(), find);
    std::vector<std::string> current;
    if (!params.current_model.empty()) {
      current.push_back(params.current_model);
    } else if (database) {
      current.push_back(active);
      if (auto op = db::read_setting_row(*database, kOwnerAccountId, "operator_model"))
        current.push_back(*op);
    }
    json suggestion =
        build_store_recommendations(setup, installed, current, params.hidden_recommendations,
                                    load_smart_defaults_registry(ProcessEnv::instance()).models);
    return std::pair{std::move(setup), std::move(suggestion)};
  };
  auto [setup, suggestion] =
      co_await off_io(deps.lanes.blocking_pool, advise, std::pair{json::object(), json::array()});
  answer["smart_defaults"] = std::move(setup);
  answer["store_recommendations"] = std::move(suggestion);
  answer["sivolith_candidates"] = std::move(m.seeds);
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::models
