#include "api/models/setup_recommendation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "api/models/installed_models.h"
#include "api/models/off_io.h"
#include "api/models/route_lanes.h"
#include "core/json.h"
#include "core/text.h"
#include "http/query_params.h"
#include "lanes/gpu_inventory.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

constexpr std::string_view kRoles[] = {"chat", "operator", "image", "video"};
constexpr std::string_view kChatNoFit = "No model available. Add or set one in Models & Agents.";

std::string_view no_fit_text(std::string_view role) {
  if (role == "chat") return kChatNoFit;
  if (role == "operator")
    return "No operator model fits. Add or set one in Models & Agents before running agentic tasks.";
  if (role == "video")
    return "No local video model fits this device; you can still make short clips from the image model.";
  if (role == "image")
    return "No local image model fits this device; image generation can be skipped for now.";
  return "No matching local default fits this device.";
}

bool offered_to(const std::vector<std::string>& classes, std::string_view c) {
  return classes.empty() || std::find(classes.begin(), classes.end(), c) != classes.end();
}

std::string_view setup_device_class(const std::optional<std::string>& hint, uint64_t ram_mb,
                                    uint64_t vram_mb) {
  const std::string_view h = hint ? text::trim(*hint) : std::string_view();
  if (h == "phone" || h == "mobile" || h == "android" || h == "ios") return "phone";
  if (h == "tablet" || h == "ipad") return "tablet";
  if (h == "laptop" || h == "notebook" || h == "low-power" || h == "low_power") return "laptop";
  if (h == "desktop" || h == "workstation") return "desktop";
  if (h == "server") return "server";
  return classify_device_by_memory(ram_mb, vram_mb);
}

json role_decision(std::string_view role, const std::vector<SmartDefaultModel>& models,
                   const DeviceProfile& profile, json& by_role, json& recommended) {
  bool required_exists = false;
  for (const auto& m : models)
    if (m.role == role && m.required && offered_to(m.device_classes, profile.device_class))
      required_exists = true;
  if (const auto chosen = select_smart_default(models, role, profile)) {
    const json card = build_smart_default_card(*chosen);
    by_role[std::string(role)] = card;
    recommended.push_back(card);
    return json{{"role", role},
                {"status", "selected"},
                {"selected", card},
                {"required", chosen->required},
                {"can_skip", !chosen->required},
                {"setup_action", chosen->required ? "download_required" : "download_optional"},
                {"message", chosen->reason},
                {"why", chosen->reason}};
  }
  const SmartDefaultModel* closest = nullptr;
  const auto need = [](const SmartDefaultModel& m) { return std::max(m.min_ram_mb, m.min_vram_mb); };
  for (const auto& m : models) {
    if (m.role != role || !offered_to(m.device_classes, profile.device_class)) continue;
    if (!closest || need(m) < need(*closest) ||
        (need(m) == need(*closest) &&
         (m.recommended_rank > closest->recommended_rank ||
          (m.recommended_rank == closest->recommended_rank && m.id < closest->id))))
      closest = &m;
  }
  const std::string specific = closest && !text::trim(closest->no_fit_message).empty()
                                   ? closest->no_fit_message
                                   : std::string(no_fit_text(role));
  const std::string message = role == "chat" ? std::string(kChatNoFit) + " " + specific : specific;
  return json{{"role", role},
              {"status", required_exists ? "no_fit_required" : "no_fit_optional"},
              {"selected", nullptr},
              {"closest_candidate", closest ? build_smart_default_card(*closest) : json(nullptr)},
              {"required", required_exists},
              {"can_skip", !required_exists},
              {"setup_action", required_exists ? "needs_model_or_provider" : "skip_no_fit"},
              {"message", message},
              {"why", message}};
}

json appearance_of(const SmartDefaultsRegistry& registry, std::string_view device_class,
                   const std::optional<std::string>& os_theme) {
  const std::string_view hint = os_theme ? text::trim(*os_theme) : std::string_view("system");
  const std::string theme = hint == "light" || hint == "dark" ? std::string(hint) : std::string("system");
  std::string motion = "auto", density = "comfortable", reason = "Follow the device appearance preference.";
  for (const auto& a : registry.appearance_defaults) {
    if (!offered_to(a.device_classes, device_class)) continue;
    motion = text::trim(a.motion).empty() ? "auto" : a.motion;
    density = text::trim(a.density).empty() ? "comfortable" : a.density;
    reason = a.reason;
    break;
  }
  return json{{"status", "selected"},
              {"selected_theme", theme},
              {"theme_source", theme == "system" ? "system" : "os_preference"},
              {"motion", motion},
              {"density", density},
              {"reason", reason}};
}

// The device's Sivolith default, offered a smaller core when the device's memory cannot hold it.
json capped_device_default(std::string_view device_class, uint64_t usable_mb, const FindModelFile& find) {
  json result = build_sivolith_device_default(device_class, find);
  const std::string_view default_core = sivolith_default_core_for_class(device_class).core_class;
  if (usable_mb == 0) return result;
  static constexpr std::string_view kCores[] = {"sivolith-35b", "sivolith-8b-class", "sivolith-1b"};
  std::string_view capped = "sivolith-1b";
  bool started = false;
  for (std::string_view core : kCores) {
    started = started || core == default_core;
    if (started && sivolith_core_min_memory_mb(core) <= usable_mb) {
      capped = core;
      break;
    }
  }
  if (capped == default_core) return result;
  const json registry = load_sivolith_candidate_registry();
  for (const auto& c : registry.value("candidates", json::array())) {
    if (c.value("core_class", "") != capped) continue;
    json recommended = c;
    recommended["core_class"] = capped;
    recommended["fit_label"] =
        capped == "sivolith-8b-class" ? "normal desktop/laptop" : "phone/tiny/low-power";
    recommended["candidate_id"] = c.contains("id") ? c["id"] : json(nullptr);
    recommended["reason"] = fmt::format(
        "This device reports {}MB of usable memory, which cannot hold the {} core ({}MB needed), so the "
        "largest core "
        "that actually fits is offered instead.",
        usable_mb, default_core, sivolith_core_min_memory_mb(default_core));
    result["recommended"] = std::move(recommended);
    result["capacity_capped"] = true;
    result["capacity_capped_from"] = default_core;
    break;
  }
  return result;
}

std::optional<uint64_t> whole_mb(const http::QueryParams& q, const char* mb_key, const char* gb_key) {
  if (const auto v = q.get(mb_key)) {
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (!v->empty() && ec == std::errc() && end == v->data() + v->size()) return n;
  }
  if (const auto v = q.get(gb_key)) {
    double gb = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), gb);
    if (!v->empty() && ec == std::errc() && end == v->data() + v->size()) {
      const double mb = gb * 1024.0;
      if (!(mb > 0)) return 0;
      if (mb >= 18446744073709551615.0) return UINT64_MAX;
      return static_cast<uint64_t>(mb);
    }
  }
  return std::nullopt;
}

}  // namespace

uint64_t sivolith_core_min_memory_mb(std::string_view core_class) {
  if (core_class == "sivolith-35b") return 22000;
  if (core_class == "sivolith-8b-class") return 6500;
  return 1500;
}

json build_smart_default_card(const SmartDefaultModel& m) {
  json card = {{"id", m.id},
               {"role", m.role},
               {"model_id", m.model_id},
               {"download_id", m.download_id},
               {"hf_repo", m.hf_repo},
               {"filename", m.filename},
               {"required", m.required},
               {"recommended_rank", m.recommended_rank},
               {"reason", m.reason},
               {"no_fit_message", m.no_fit_message},
               {"min_ram_mb", m.min_ram_mb},
               {"recommended_ram_mb", m.recommended_ram_mb},
               {"min_vram_mb", m.min_vram_mb},
               {"recommended_vram_mb", m.recommended_vram_mb}};
  if (m.role == "chat" || m.role == "operator") {
    const json contract = bundled_behavior_contract();
    const auto at = [&](const char* pointer, json fallback) {
      const json::json_pointer p(pointer);
      return contract.contains(p) ? contract.at(p) : fallback;
    };
    card["sivolith_contract"] = {{"badge", at("/drives/model_cards/shared_badge", nullptr)},
                                 {"copy", at("/drives/model_cards/shared_copy", nullptr)},
                                 {"capability_scope", "full_sivo_core"},
                                 {"not_router", true},
                                 {"eval_dimensions", at("/drives/evals/dimensions", json::array())}};
  }
  return card;
}

json build_setup_recommendation(const SetupHints& hints, const Env& env, const FindModelFile& find) {
  const SmartDefaultsRegistry registry = load_smart_defaults_registry(env);
  const std::string device_class(setup_device_class(hints.device_class, hints.ram_mb, hints.vram_mb));
  const bool gpu = hints.vram_mb != 0 || hints.biggest_vram_mb != 0;
  const DeviceProfile profile{device_class, hints.ram_mb, hints.vram_mb, hints.biggest_vram_mb, gpu};
  json by_role = json::object(), recommended = json::array(), decisions = json::object();
  for (std::string_view role : kRoles)
    decisions[std::string(role)] = role_decision(role, registry.models, profile, by_role, recommended);
  json setup_defaults = json::object();
  for (std::string_view role : kRoles)
    setup_defaults[std::string(role)] = decisions.value(std::string(role), json());
  json empty_state = nullptr;
  if (decisions["chat"]["selected"].is_null())
    empty_state = {{"title", "No model available"},
                   {"message", kChatNoFit},
                   {"action_label", "Open Models & Agents"},
                   {"action_href", "/dashboard.html#models"}};
  json looks = json::array();
  for (const auto& a : registry.appearance_defaults)
    looks.push_back({{"id", a.id},
                     {"device_classes", a.device_classes},
                     {"theme", a.theme},
                     {"motion", a.motion},
                     {"density", a.density},
                     {"reason", a.reason}});
  const std::string_view network = hints.network ? text::trim(*hints.network) : std::string_view();
  const auto path = smart_defaults_registry_path(env);
  const uint64_t usable = std::max({hints.ram_mb, hints.vram_mb, hints.biggest_vram_mb});
  return json{{"version", registry.version},
              {"updated_at", registry.updated_at},
              {"device_class", device_class},
              {"profile",
               {{"ram_mb", hints.ram_mb},
                {"vram_mb", hints.vram_mb},
                {"biggest_vram_mb", hints.biggest_vram_mb},
                {"mobile", hints.mobile},
                {"gpu", gpu},
                {"network", network.empty() ? std::string("auto") : std::string(network)}}},
              {"recommended_models", std::move(recommended)},
              {"by_role", std::move(by_role)},
              {"role_decisions", decisions},
              {"sivolith_contract", sivolith_contract_summary()},
              {"sivolith_device_default", capped_device_default(device_class, usable, find)},
              {"setup_defaults", std::move(setup_defaults)},
              {"appearance", appearance_of(registry, device_class, hints.os_theme)},
              {"main_chat_empty_state", std::move(empty_state)},
              {"registry_path", path ? json(path->string()) : json(nullptr)},
              {"appearance_defaults", std::move(looks)}};
}

FindModelFile model_file_finder(const ModelsDeps& deps) {
  const std::vector<std::filesystem::path> folders = model_scan_folders(route_folders(deps.lanes));
  return [folders](std::string_view filename) -> std::optional<std::filesystem::path> {
    if (filename.empty() || filename.find('/') != std::string_view::npos || filename == "." ||
        filename == "..")
      return std::nullopt;
    for (const auto& dir : folders) {
      std::error_code ec;
      const auto p = dir / std::string(filename);
      if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
  };
}

json setup_recommendation_for_this_machine(const FindModelFile& find, uint64_t total_memory_mb,
                                          const std::vector<lanes::GpuInventoryEntry>& gpus) {
  SetupHints hints;
  hints.ram_mb = total_memory_mb;
  for (const auto& gpu : gpus) {
    hints.vram_mb += gpu.vram_total_mb;
    hints.biggest_vram_mb = std::max(hints.biggest_vram_mb, gpu.vram_total_mb);
  }
  return build_setup_recommendation(hints, ProcessEnv::instance(), find);
}

boost::asio::awaitable<http::Response> get_setup_smart_defaults(http::Request& request,
                                                                const ModelsDeps& deps) {
  const http::QueryParams q(request.query);
  SetupHints hints;
  const std::optional<uint64_t> ram = whole_mb(q, "device_ram_mb", "device_ram_gb");
  hints.vram_mb = whole_mb(q, "device_vram_mb", "device_vram_gb").value_or(0);
  hints.biggest_vram_mb =
      whole_mb(q, "device_biggest_vram_mb", "device_biggest_vram_gb").value_or(hints.vram_mb);
  hints.device_class = q.get("device_class");
  hints.os_theme = q.get("os_theme");
  hints.network = q.get("network");
  static constexpr std::string_view kMobile[] = {"phone", "tablet", "mobile", "android", "ios"};
  hints.mobile = hints.device_class &&
                 std::find(std::begin(kMobile), std::end(kMobile), *hints.device_class) != std::end(kMobile);
  FindModelFile find = model_file_finder(deps);
  // The registry file, /proc/meminfo and the model folders are blocking reads.
  auto build = [hints, ram, find]() mutable {
    hints.ram_mb = ram ? *ram : lanes::read_mem_available_mb().value_or(0);
    return build_setup_recommendation(hints, ProcessEnv::instance(), find);
  };
  const json answer = co_await off_io(deps.lanes.blocking_pool, build, json::object());
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::models
