#include "operator/tools/app_control_map.h"

#include <string_view>
#include <vector>

#include "db/memory/memory_entries.h"
#include "db/memory/memory_search.h"
#include "desktop/app_control_evidence.h"
#include "operator/run/outcome_memory.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr const char* kMapMarker = "Desktop app control map v1";

// The first `n` elements of `object[key]` when it is an array, else an empty array.
json first_of(const json& object, const char* key, size_t n) {
  json out = json::array();
  if (!object.is_object()) return out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (size_t i = 0; i < it->size() && i < n; ++i) out.push_back((*it)[i]);
  return out;
}

// The string at `key` of each element that has one, the first `n` of them, joined by ",".
std::string joined(const json& list, size_t n, const char* key, const char* fallback = nullptr) {
  std::string out;
  size_t taken = 0;
  for (const auto& item : list) {
    if (taken >= n) break;
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it == item.end() && fallback != nullptr) it = item.find(fallback);
    if (it == item.end() || !it->is_string()) continue;
    out += (taken++ == 0 ? "" : ",") + it->get<std::string>();
  }
  return out;
}

}  // namespace

std::optional<std::string> desktop_app_control_map_key(const json& app_control_evidence) {
  if (!app_control_evidence.is_object()) return std::nullopt;
  const auto window = app_control_evidence.find("primary_app_window");
  if (window == app_control_evidence.end()) return std::nullopt;
  return "desktop_app_control_map:" + desktop::compute_app_fingerprint(*window);
}

json desktop_app_control_map(const json& e) {
  const json none = json::object();
  const json& window = e.contains("primary_app_window") ? e["primary_app_window"] : none;
  const json& r = e.contains("resource_evidence") ? e["resource_evidence"] : none;
  return {
      {"schema", "sivo.desktop_app_control_map.v1"},
      {"app_fingerprint", desktop::compute_app_fingerprint(window)},
      {"identity_tokens", desktop::compute_identity_tokens(window)},
      {"primary_app_window", window},
      {"route_priority", json::array({"semantic_ui_tree_first", "app_resources_command_ids_and_text_commands",
                                      "menu_sweep_once_then_remember", "vision_mouse_keyboard_fallback"})},
      {"known_control_strategy",
       json::array(
           {"Prefer a semantic UI tree/control API when the platform exposes one.",
            "Use app resource menus, command ids, text-command consoles, translators, scripts, creation "
            "controls, and hotkeys before blind pixel control.",
            "For creative/build tasks, create real content through discovered primitive controls, native "
            "asset libraries, or script/text-command routes before exporting.",
            "Use a one-time menu sweep only when the route is unknown: open a menu, capture rows, remember "
            "labels/coordinates, close, then move to the next menu.",
            "When a user demonstrates an action, capture the before/after screen fingerprint and persist the "
            "successful action route for replay on matching screens.",
            "Reuse this map only after a fresh capture verifies the same app identity/window; if the menu "
            "layout changed, re-probe once and refresh the map.",
            "Use screenshot/vision and mouse/keyboard as the fallback layer, with capture after every "
            "action."})},
      {"app_menu_probe_actions", first_of(e, "app_menu_probe_actions", 4)},
      {"learned_menu_rows", first_of(e, "actionable_menu_rows", 18)},
      {"visible_menu_overlays", first_of(e, "visible_menu_like_overlays", 5)},
      {"resource_menu_commands", first_of(r, "menu_command_sequence", 16)},
      {"resource_automation_commands", first_of(r, "automation_command_sequence", 16)},
      {"text_command_routes", first_of(r, "text_command_routes", 24)},
      {"creation_controls", first_of(r, "creation_controls", 24)},
      {"native_asset_items", first_of(r, "native_asset_items", 18)},
      {"automation_surfaces", first_of(r, "automation_surfaces", 12)},
      {"translator_formats", first_of(r, "translator_formats", 12)},
      {"automation_clues", first_of(r, "automation_clues", 6)},
      {"app_roots", first_of(r, "app_roots", 4)},
  };
}

std::string desktop_app_control_map_summary(const json& map) {
  const auto fingerprint = map.find("app_fingerprint");
  std::string identity;
  for (const auto& token : map.value("identity_tokens", json::array()))
    if (token.is_string()) identity += (identity.empty() ? "" : " ") + token.get<std::string>();
  const auto list = [&map](const char* key) { return map.value(key, json::array()); };
  return std::string(kMapMarker) + ". app_fingerprint=" +
         (fingerprint != map.end() && fingerprint->is_string() ? fingerprint->get<std::string>()
                                                               : "unknown") +
         "; identity_terms=" + identity + "; export_formats=" + joined(list("translator_formats"), 8, "ext") +
         "; automation_terms=" + joined(list("resource_automation_commands"), 6, "id", "label") +
         "; text_command_routes=" + joined(list("text_command_routes"), 8, "route") +
         "; creation_controls=" + joined(list("creation_controls"), 8, "id", "label") +
         "; native_assets=" + joined(list("native_asset_items"), 8, "name") +
         "; "
         "route_priority=semantic_ui_tree_first,app_resources_and_command_ids,menu_sweep_once_then_remember,"
         "vision_mouse_keyboard_fallback; control_map_json=" +
         collapse_whitespace_truncated(map.dump(-1, ' ', false, json::error_handler_t::replace), 3200);
}

void remember_desktop_app_control_map(const db::MemoryAccess& memory, json& window_evidence) {
  if (!window_evidence.is_object() || !window_evidence.contains("app_control_evidence") ||
      !window_evidence["app_control_evidence"].is_object())
    return;
  json& e = window_evidence["app_control_evidence"];
  const auto key = desktop_app_control_map_key(e);
  if (!key) return;
  std::vector<std::string> known;
  if (auto hits = db::recall_operator_memories(memory, "operator", *key)) {
    std::vector<std::string> seen;
    for (const auto& hit : *hits) {
      if (known.size() >= 3) break;
      // A recalled memory names its value "text"; a plain row "value".
      if (!hit.is_object()) continue;
      const auto value = hit.contains("text") ? hit.find("text") : hit.find("value");
      if (value == hit.end() || !value->is_string()) continue;
      const std::string text = *value;
      if (text.find(kMapMarker) == std::string::npos || std::ranges::find(seen, text) != seen.end()) continue;
      seen.push_back(text);
      known.push_back(collapse_whitespace_truncated(text, 1200));
    }
  }
  if (!known.empty()) e["known_app_control_maps"] = known;
  // Saved under the account the memory access speaks for: the run's own, as the recall read it.
  (void)db::save_memory_entry(memory, memory.current_account(), "operator", *key,
                              desktop_app_control_map_summary(desktop_app_control_map(e)), "solutions",
                              false);
}

}  // namespace sivo::operator_
