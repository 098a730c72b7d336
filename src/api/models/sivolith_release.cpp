#include "api/models/sivolith_release.h"

#include <fmt/format.h>

#include <cstdlib>

#include "api/common/route_access.h"
#include "api/models/off_io.h"
#include "api/models/setup_recommendation.h"
#include "api/models/sivolith_registry.h"
#include "api/models/smart_defaults_registry.h"
#include "api/models/store_labels.h"
#include "core/json.h"
#include "core/json_duplicate_key.h"
#include "core/log.h"
#include "core/text.h"
#include "http/query_params.h"
#include "sivo_api_models_embedded.h"

namespace sivo::api::models {
namespace {

using nlohmann::json;

constexpr std::string_view kCoreClasses[] = {"sivolith-1b", "sivolith-8b-class", "sivolith-35b"};
constexpr const char* kCardTexts[] = {"release_name",         "display_name",       "base_lineage",
                                      "license",              "recommended_hardware", "eval_scorecard_ref",
                                      "scaffold_compat_version", "device_fit_label"};

bool nonblank_text(const json& v) { return v.is_string() && !text::trim(v.get_ref<const std::string&>()).empty(); }

std::optional<std::string> release_registry_error(const json& doc) {
  for (const char* pointer : {"/version", "/name", "/summary", "/scaffold_compat_version"}) {
    const json::json_pointer p(pointer);
    if (!doc.contains(p) || !nonblank_text(doc.at(p))) return fmt::format("missing required release field {}", pointer);
  }
  const json cards = doc.is_object() ? doc.value("cards", json()) : json();
  if (!cards.is_array()) return std::string("release cards must be an array");
  if (cards.size() != 3) return std::string("release registry must include exactly the 1B, 8B-class, and 35B cards");
  for (std::string_view core : kCoreClasses) {
    const json* card = nullptr;
    for (const auto& c : cards)
      if (c.is_object() && c.value("core_class", "") == core) {
        card = &c;
        break;
      }
    if (!card) return fmt::format("release cards missing {}", core);
    for (const char* key : kCardTexts)
      if (!card->contains(key) || !nonblank_text((*card)[key])) return fmt::format("release card {} missing {}", core, key);
    const json quants = card->value("quant_files", json());
    if (!quants.is_array()) return fmt::format("release card {} missing quant_files", core);
    if (quants.empty()) return fmt::format("release card {} must list at least one quant file", core);
    const json weaknesses = card->value("known_weaknesses", json());
    if (!weaknesses.is_array()) return fmt::format("release card {} missing known_weaknesses", core);
    if (weaknesses.empty()) return fmt::format("release card {} must list at least one known weakness", core);
  }
  const json::json_pointer options_at("/upgrade_path/options");
  if (!doc.contains(options_at) || !doc.at(options_at).is_array())
    return std::string("upgrade_path.options must be an array");
  std::set<std::string> ids;
  for (const auto& option : doc.at(options_at)) {
    const json id = option.is_object() ? option.value("id", json()) : json();
    if (!id.is_string() || id.get_ref<const std::string&>().empty() || !ids.insert(id.get<std::string>()).second)
      return std::string("upgrade_path.options must have unique non-empty ids");
    if (!nonblank_text(option.value("display_name", json())))
      return fmt::format("upgrade_path.options {} missing display_name", id.get<std::string>());
  }
  for (const char* needed : {"new_checkpoint", "delta_adapter", "recipe_scaffold_pack"})
    if (!ids.contains(needed))
      return std::string("upgrade_path must cover new_checkpoint, delta_adapter, and recipe_scaffold_pack");
  return std::nullopt;
}

json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

}  // namespace

std::variant<json, std::string> parse_sivolith_release_registry(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fmt::format("Sivolith release registry JSON is invalid: {}", parsed.error().message);
  json doc = std::move(*parsed);
  if (auto key = first_duplicate_key(text))
    return fmt::format("Sivolith release registry JSON is invalid: duplicate field `{}`", *key);
  if (auto error = release_registry_error(doc)) return *error;
  return doc;
}

json load_sivolith_release_registry() {
  auto parsed = parse_sivolith_release_registry(resources::sivolith_release_json());
  if (auto* error = std::get_if<std::string>(&parsed)) {
    log::err("bundled Sivolith release registry must validate: " + *error);
    std::abort();
  }
  return std::get<json>(std::move(parsed));
}

json sivolith_release_answer(const json& registry, const std::set<std::string>& installed_keys,
                             std::optional<std::string_view> current_model) {
  const std::string current_key = current_model ? store_model_key(*current_model) : std::string();
  std::optional<std::string> current_core;
  bool any_update = false;
  json cards = json::array();
  for (const auto& card : registry.value("cards", json::array())) {
    if (!card.is_object()) {
      cards.push_back(card);
      continue;
    }
    json out = card;
    bool card_installed = false, card_update = false;
    json quants = json::array();
    for (const auto& quant : card.value("quant_files", json::array())) {
      if (!quant.is_object()) {
        quants.push_back(quant);
        continue;
      }
      json q = quant;
      const json filename = quant.value("filename", json());
      const std::string key = filename.is_string() ? store_model_key(filename.get<std::string>()) : std::string();
      const bool installed = !key.empty() && installed_keys.contains(key);
      const bool is_current = !current_key.empty() && current_key == key;
      const bool update = quant.value("status", json()) == "seed_installed" && installed;
      if (is_current) current_core = card.value("core_class", std::string());
      q["installed"] = installed;
      q["is_current"] = is_current;
      q["update_available"] = update;
      card_installed = card_installed || installed;
      card_update = card_update || update;
      quants.push_back(std::move(q));
    }
    out["quant_files"] = std::move(quants);
    out["installed"] = card_installed;
    out["update_available"] = card_update;
    any_update = any_update || card_update;
    cards.push_back(std::move(out));
  }
  const json policy = member_or_null(registry, "adapter_policy");
  json core = nullptr;
  if (!current_key.empty()) core = current_core ? json(*current_core) : json("non_sivolith_model");
  return json{{"ok", true},
              {"version", member_or_null(registry, "version")},
              {"name", member_or_null(registry, "name")},
              {"summary", member_or_null(registry, "summary")},
              {"model_store_status",
               {{"current_core", core},
                {"scaffold_version", member_or_null(registry, "scaffold_compat_version")},
                {"adapter_version", member_or_null(policy, "current_adapter_version")},
                {"update_available", any_update}}},
              {"cards", std::move(cards)},
              {"adapter_policy", policy},
              {"upgrade_path", member_or_null(registry, "upgrade_path")},
              {"user_facing_clarifier",
               "current_core = which Sivolith core is active now; scaffold_version = active scaffold compatibility; "
               "adapter_version = installed weight adapter (none/idle today); update_available = a newer checkpoint "
               "exists for at least one core. None of these are confusing: every status field is named and "
               "explained."}};
}

std::string_view sivolith_contract_markdown() { return resources::sivolith_contract_md(); }

boost::asio::awaitable<http::Response> get_sivolith_release(http::Request& request, const ModelsDeps& deps) {
  if (auto refusal = common::local_host_or_auth(deps.keys, request))
    co_return http::Response::json(200, dump_json(*refusal));
  const http::QueryParams q(request.query);
  const std::optional<std::string> current = q.get("current_model") ? q.get("current_model") : q.get("model");
  FindModelFile find = model_file_finder(deps);
  // The model folders are searched on disk for the seed files.
  auto build = [find, current] {
    std::set<std::string> installed;
    const json status = sivolith_candidate_status(false, find);
    for (const auto& c : status.value("candidates", json::array()))
      if (c.is_object() && c.value("installed", false) && c.contains("filename") && c["filename"].is_string())
        installed.insert(store_model_key(c["filename"].get<std::string>()));
    const std::optional<std::string_view> model =
        current ? std::optional<std::string_view>(*current) : std::nullopt;
    return sivolith_release_answer(load_sivolith_release_registry(), installed, model);
  };
  json none = json::object();
  auto building = off_io(deps.lanes.blocking_pool, build, std::move(none));
  const json answer = co_await std::move(building);
  co_return http::Response::json(200, dump_json(answer));
}

boost::asio::awaitable<http::Response> get_sivolith_contract(http::Request&, const ModelsDeps&) {
  const json answer = {{"ok", true},
                       {"machine", bundled_behavior_contract()},
                       {"human_markdown", std::string(sivolith_contract_markdown())}};
  co_return http::Response::json(200, dump_json(answer));
}

}  // namespace sivo::api::models
