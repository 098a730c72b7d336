#include "desktop/app_control_evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include "core/text.h"

namespace sivo::desktop {

using nlohmann::json;

namespace {

int64_t round_half_away(double v) { return static_cast<int64_t>(std::llround(v)); }

// A window's place on the screen (where the tree printed one) and its size.
struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
};
Rect rect_of(const DesktopWindow& w) {
  return {w.screen_x.value_or(w.x), w.screen_y.value_or(w.y), int64_t{w.width}, int64_t{w.height}};
}

std::string member_text(const json& window, const char* key) {
  const auto it = window.find(key);
  return it != window.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> alnum_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      current += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

constexpr const char* kAppMenuRowReason =
    "Estimated row in a visible app/application menu; use only when the row label matches the intended "
    "command "
    "and capture again.";
constexpr const char* kSubmenuRowReason =
    "Estimated row in a visible submenu or popup; use only when the row label matches the intended "
    "format/action and capture again.";

// Windows of the main window's application that look like its menus, popups or toolbar
// palettes, nearest first, then the larger; at most 5.
std::vector<const DesktopWindow*> menu_like_overlays(const std::vector<DesktopWindow>& windows,
                                                     const DesktopWindow& primary) {
  const std::string pclass = text::ascii_lower(text::trim(primary.klass));
  if (pclass.empty()) return {};
  // The class is its names joined by single spaces (window_tree).
  std::vector<std::string> class_words;
  for (size_t at = 0; at <= pclass.size();) {
    const size_t end = std::min(pclass.find(' ', at), pclass.size());
    if (end - at >= 4) class_words.push_back(pclass.substr(at, end - at));
    at = end + 1;
  }
  const Rect p = rect_of(primary);
  std::vector<const DesktopWindow*> found;
  for (const auto& q : windows) {
    if (q.id == primary.id || is_ignorable_window(q) || is_own_app_window(q)) continue;
    const std::string qclass = text::ascii_lower(text::trim(q.klass));
    const bool same_app =
        qclass == pclass || (!qclass.empty() && std::ranges::any_of(class_words, [&](auto& w) {
          return qclass.find(w) != std::string::npos;
        }));
    if (!same_app) continue;
    const Rect r = rect_of(q);
    const bool popup = r.w >= 120 && r.w <= 720 && r.h >= 36 && r.h <= 720 && r.w * r.h < 3 * (p.w * p.h) / 5;
    const bool toolbar = r.w <= p.w + 160 && r.w >= p.w * 2 / 3 && r.h >= 44 && r.h <= 180 &&
                         r.y >= p.y + 20 && r.y <= p.y + 220 && r.x <= p.x + 96 &&
                         r.x + r.w >= p.x + p.w - 96;
    if (!popup && !toolbar) continue;
    const bool near =
        p.x - 80 < r.x + r.w && r.x < p.x + p.w + 80 && p.y - 80 < r.y + r.h && r.y < p.y + p.h + 140;
    if (near) found.push_back(&q);
  }
  std::ranges::stable_sort(found, [&](const DesktopWindow* a, const DesktopWindow* b) {
    const Rect ra = rect_of(*a), rb = rect_of(*b);
    const int64_t da = std::abs(ra.x - p.x) + std::abs(ra.y - p.y),
                  db = std::abs(rb.x - p.x) + std::abs(rb.y - p.y);
    if (da != db) return da < db;
    return ra.w * ra.h > rb.w * rb.h;
  });
  if (found.size() > 5) found.resize(5);
  return found;
}

constexpr const char* kToolbarRowReason =
    "Estimated item in a visible top toolbar palette; use only for resource-backed create/place controls, then "
    "capture and place/size content on the canvas.";

// The label lists of the application's resource evidence, all empty without it.
struct Labels {
  std::vector<ControlLabel> menu, translator, creation;
};

// An overlay with its estimated rows: a toolbar palette gets one item per creation label (none
// without labels); a menu or popup gets rows by its height, named by the labels that fit it (the
// menu commands next to the app menu, creation controls in a palette or a popup opening to the
// right, file formats in another popup) and numbered placeholders past them.
json overlay_object(const DesktopWindow& q, const Rect& p, const Labels& labels) {
  const Rect r = rect_of(q);
  const bool near_menu = r.x <= p.x + 96 && r.y <= p.y + 140;
  const bool submenu = !near_menu && r.w < 361 && r.h < 361;
  const bool opens_right = submenu && r.y <= p.y + 170 && r.x >= p.x + 110;
  const bool palette = r.w >= p.w * 2 / 3 && r.h < 181 && r.y >= p.y + 20 && r.y <= p.y + 220;
  const std::vector<ControlLabel>* chosen = nullptr;
  if (near_menu && !labels.menu.empty())
    chosen = &labels.menu;
  else if ((palette || opens_right) && !labels.creation.empty())
    chosen = &labels.creation;
  else if (submenu)
    chosen = labels.translator.empty() ? &labels.creation : &labels.translator;
  static const std::vector<ControlLabel> kNone;
  const std::vector<ControlLabel>& named = chosen != nullptr ? *chosen : kNone;
  const auto scaled = [](double f, int64_t v) { return round_half_away(f * static_cast<double>(v)); };
  json rows = json::array();
  const auto add_row = [&](int64_t i, int64_t x, int64_t y, const char* reason, bool on_palette) {
    const bool has_label = static_cast<size_t>(i) < named.size();
    json row = {{"row", i + 1},
                {"id", has_label ? named[static_cast<size_t>(i)].id : fmt::format("row_{}", i + 1)},
                {"label", has_label ? named[static_cast<size_t>(i)].label : fmt::format("visible menu row {}", i + 1)},
                {"tool", "computer_click"},
                {"args", {{"x", x}, {"y", y}, {"button", 1}}},
                {"reason", reason}};
    if (on_palette) row["surface_kind"] = "top_toolbar_palette";
    rows.push_back(std::move(row));
  };
  if (palette) {
    static constexpr double kAcross[] = {0.412, 0.438, 0.464, 0.490, 0.516, 0.542, 0.568, 0.594, 0.620, 0.646};
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(named.size()), 10);
    const int64_t y = r.y + std::min(std::max(scaled(0.28, r.h), int64_t{18}), std::max(r.h - 12, int64_t{18}));
    for (int64_t i = 0; i < n; ++i)
      add_row(i,
              p.x + std::min(std::max(p.w - 24, int64_t{36}),
                             std::max(scaled(kAcross[static_cast<size_t>(i)], p.w), int64_t{36})),
              y, near_menu ? kAppMenuRowReason : kToolbarRowReason, true);
  } else if (near_menu || submenu) {
    int64_t n = std::clamp<int64_t>(round_half_away(static_cast<double>(r.h) / 41.0), 3, 12);
    if (!named.empty()) n = std::min<int64_t>(std::max<int64_t>(n, static_cast<int64_t>(named.size())), 12);
    const double pitch = static_cast<double>(r.h) / static_cast<double>(n);
    const int64_t x = r.x + std::min(std::max(scaled(0.22, r.w), int64_t{24}), std::max(r.w - 12, int64_t{24}));
    for (int64_t i = 0; i < n; ++i)
      add_row(i, x, r.y + round_half_away(pitch * (static_cast<double>(i) + 0.5)),
              near_menu ? kAppMenuRowReason : kSubmenuRowReason, false);
  }
  return {{"window", window_entry_to_json(q)},
          {"near_primary_app_menu", near_menu},
          {"likely_popup_submenu", submenu},
          {"likely_top_toolbar_palette", palette},
          {"estimated_rows", rows}};
}

// The entries of an array member of the resource evidence; empty when absent or not an array.
const json& resource_list(const json& evidence, const char* key) {
  static const json kEmpty = json::array();
  if (!evidence.is_object()) return kEmpty;
  const auto it = evidence.find(key);
  return it != evidence.end() && it->is_array() ? *it : kEmpty;
}

std::string trimmed_member(const json& item, const char* key) {
  if (!item.is_object()) return {};
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : std::string();
}

// The excerpt of the resource evidence the model is shown: the first few entries of each list.
json resource_excerpt(const json& evidence) {
  static constexpr std::pair<const char*, size_t> kKept[] = {
      {"app_roots", 3},           {"menu_command_sequence", 14}, {"automation_command_sequence", 12},
      {"text_command_routes", 18}, {"creation_controls", 18},     {"native_asset_items", 12},
      {"automation_surfaces", 8}, {"translator_formats", 10},    {"automation_clues", 4}};
  json excerpt = json::object();
  for (const auto& [key, n] : kKept) {
    const json& all = resource_list(evidence, key);
    json part = json::array();
    for (size_t i = 0; i < all.size() && i < n; ++i) part.push_back(all[i]);
    excerpt[key] = std::move(part);
  }
  return excerpt;
}

json app_menu_probe_actions(const Rect& p) {
  const int64_t d = std::min({std::max(round_half_away(0.16 * static_cast<double>(p.w)), int64_t{36}),
                              std::max(p.w - 20, int64_t{36}), int64_t{220}});
  return json::array(
      {{{"tool", "computer_click"},
        {"args", {{"x", p.x + d}, {"y", p.y + 31}, {"button", 1}}},
        {"reason",
         "Probe the app's own top-left/application menu when standard keyboard menus do not expose this "
         "custom UI; "
         "capture again immediately."}},
       {{"tool", "computer_click"},
        {"args", {{"x", p.x + 32}, {"y", p.y + 32}, {"button", 1}}},
        {"reason", "Probe a conventional top-left app/menu control; capture again immediately."}},
       {{"tool", "computer_key"},
        {"args", {{"keys", "alt+f"}}},
        {"reason",
         "Try the standard File-menu shortcut for native desktop apps; capture again immediately."}}});
}

}  // namespace

std::optional<DesktopWindow> pick_primary_app_window(const std::vector<DesktopWindow>& windows) {
  const auto large = [](const DesktopWindow& w) { return w.width >= 240 && w.height >= 160; };
  std::vector<const DesktopWindow*> candidates;
  for (const auto& w : windows) {
    if (is_ignorable_window(w) || is_own_app_window(w)) continue;
    const Rect r = rect_of(w);
    const bool titled = !text::trim(w.title).empty(), classed = !text::trim(w.klass).empty();
    // A window with neither a name nor a class is no application's: the frame a reparenting
    // window manager draws around one, or an inner widget window.
    if (!titled && !classed) continue;
    const bool named = titled && classed && w.width >= 120 && w.height >= 40;
    if ((large(w) || named) && r.x + r.w > 0 && r.y + r.h > 0) candidates.push_back(&w);
  }
  std::ranges::stable_sort(candidates, [&](const DesktopWindow* a, const DesktopWindow* b) {
    if (large(*a) != large(*b)) return large(*a);
    return uint64_t{a->width} * a->height > uint64_t{b->width} * b->height;
  });
  if (candidates.empty()) return std::nullopt;
  return *candidates.front();
}

std::vector<std::string> compute_identity_tokens(const json& window) {
  static const std::set<std::string, std::less<>> kStop = {
      "untitled", "document", "dialog", "window", "welcome", "default", "main", "app", "ime", "the", "and"};
  std::vector<std::string> tokens;
  for (const char* key : {"class", "title"})
    for (auto& piece : alnum_pieces(member_text(window, key))) {
      if (piece.size() < 3 || kStop.contains(piece) || std::ranges::find(tokens, piece) != tokens.end())
        continue;
      tokens.push_back(std::move(piece));
    }
  if (tokens.size() > 8) tokens.resize(8);
  return tokens;
}

std::string compute_app_fingerprint(const json& window) {
  const auto tokens = compute_identity_tokens(window);
  if (!tokens.empty()) {
    std::string joined;
    for (const auto& t : tokens) joined += (joined.empty() ? "" : ".") + t;
    return joined;
  }
  const auto named = [&](const char* key, const char* otherwise) {
    const auto it = window.find(key);
    return it != window.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
  };
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : named("class", "window") + "\n" + named("title", "app")) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return fmt::format("window.{:016x}", hash);
}

std::string humanize_command_id(std::string_view id) {
  std::string t(text::trim(id));
  for (const std::string_view tail : {"Command", "Cmd"})
    while (t.size() >= tail.size() && t.ends_with(tail)) t.resize(t.size() - tail.size());
  std::string spaced;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i] == '_' || t[i] == '-' ? ' ' : t[i];
    const char before = i > 0 ? t[i - 1] : ' ';
    if (c >= 'A' && c <= 'Z' && ((before >= 'a' && before <= 'z') || (before >= '0' && before <= '9')))
      spaced += ' ';
    spaced += c;
  }
  std::string out;
  for (const char c : spaced) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::vector<ControlLabel> menu_command_labels(const json& evidence) {
  std::vector<ControlLabel> out;
  for (const auto& item : resource_list(evidence, "menu_command_sequence")) {
    const std::string id = trimmed_member(item, "id");
    if (id.empty()) continue;
    std::string label = trimmed_member(item, "label");
    out.push_back({id, label.empty() ? humanize_command_id(id) : std::move(label)});
    if (out.size() == 16) break;
  }
  return out;
}

std::vector<ControlLabel> translator_format_labels(const json& evidence) {
  std::vector<ControlLabel> out;
  for (const auto& item : resource_list(evidence, "translator_formats")) {
    std::string bare = trimmed_member(item, "ext");
    while (!bare.empty() && bare.front() == '.') bare.erase(bare.begin());
    if (bare.empty()) continue;
    out.push_back({text::ascii_lower(bare), "export format ." + bare});
    if (out.size() == 12) break;
  }
  return out;
}

std::vector<ControlLabel> creation_labels(const json& evidence) {
  std::vector<ControlLabel> out;
  std::set<std::string> seen;
  for (const char* key : {"creation_controls", "native_asset_items"})
    for (const auto& item : resource_list(evidence, key)) {
      if (out.size() == 16) return out;
      std::string id = trimmed_member(item, "id");
      if (id.empty()) id = trimmed_member(item, "name");
      std::string label = trimmed_member(item, "label");
      if (label.empty()) label = trimmed_member(item, "name");
      if (!id.empty() && label.empty()) label = humanize_command_id(id);
      if (id.empty()) {
        if (label.empty()) continue;
        id = label;
      }
      if (!seen.insert(text::ascii_lower(id) + ":" + text::ascii_lower(label)).second) continue;
      out.push_back({std::move(id), std::move(label)});
    }
  return out;
}

json build_creation_probe_actions(int64_t x, int64_t y, int64_t w, int64_t h, const json& resource_evidence) {
  std::vector<ControlLabel> labels = creation_labels(resource_evidence);
  if (labels.empty() && std::ranges::any_of(std::initializer_list<const char*>{"creation_controls", "native_asset_items",
                                                                              "text_command_routes",
                                                                              "automation_surfaces"},
                                            [&](const char* key) { return !resource_list(resource_evidence, key).empty(); }))
    for (int i = 1; i <= 3; ++i)
      labels.push_back({fmt::format("generic_shape_{}", i), fmt::format("shape/primitive candidate {}", i)});
  return build_creation_probe_actions(x, y, w, h, labels);
}

json build_creation_probe_actions(int64_t x, int64_t y, int64_t w, int64_t h,
                                  const std::vector<ControlLabel>& given) {
  std::vector<ControlLabel> labels = given;
  if (labels.empty())
    for (int i = 1; i <= 3; ++i)
      labels.push_back({fmt::format("toolbar_create_{}", i), fmt::format("toolbar create candidate {}", i)});
  const size_t slots = std::clamp<size_t>(labels.size(), 3, 6);
  const auto scaled = [](double f, int64_t v) { return round_half_away(f * static_cast<double>(v)); };
  const int64_t m = std::max(w - 24, int64_t{36});
  static constexpr double kFactors[] = {0.34, 0.405, 0.47, 0.535, 0.6, 0.665};
  const int64_t palette_x = x + std::min(m, std::max(scaled(0.412, w), int64_t{36})), palette_y = y + 77;
  const int64_t px = x + std::min(std::max(w - 80, int64_t{80}), std::max(scaled(0.52, w), int64_t{80}));
  const int64_t py = y + std::min(h >= 181 ? h - 80 : int64_t{100}, std::max(scaled(0.58, h), int64_t{100}));
  const json drag = {{"from_x", std::min(x + w - 80, std::max(px - scaled(0.08, w), x + 80))},
                     {"from_y", std::min(y + h - 80, std::max(py - scaled(0.05, h), y + 120))},
                     {"to_x", std::min(x + w - 60, std::max(px + scaled(0.12, w), x + 100))},
                     {"to_y", std::min(y + h - 60, std::max(py + scaled(0.1, h), y + 140))}};
  const auto click = [](int64_t cx, int64_t cy) { return json{{"x", cx}, {"y", cy}, {"button", 1}}; };
  json actions = json::array();
  for (size_t j = 0; j < slots && actions.size() < 30; ++j) {
    const std::string label =
        j < labels.size() ? labels[j].label : fmt::format("creation toolbar candidate {}", j + 1);
    const int64_t o = std::min(m, std::max(scaled(kFactors[j], w), int64_t{36}));
    const int64_t dropdown_x = std::min(x + w - 20, std::max(x + o + 18, x + 20));
    const bool last = j + 1 == slots;
    struct Step {
      const char* tool;
      json args;
      std::string label;
      const char* phase;
      // The flags an action carries: selection steps name a pick, placement steps a placed object.
      std::optional<bool> selection, ready;
      const char* reason;
    };
    const Step steps[] = {
        {"computer_click", click(dropdown_x, y + 50), label, "open_creation_dropdown", std::nullopt,
         std::nullopt,
         "Generic creative/CAD toolbar probe: open a likely creation dropdown or split-button, capture any "
         "popup "
         "rows, and place real content before exporting."},
        {"computer_click", click(palette_x, palette_y), "select first visible palette item after " + label,
         "select_visible_palette_item", true, std::nullopt,
         "Generic creative/CAD palette step: after opening a horizontal creation palette, select the first "
         "visible "
         "primitive/asset item before clicking the canvas."},
        {"computer_click", click(x + o, y + 31), "select " + label, "select_creation_control", std::nullopt,
         std::nullopt,
         "Generic creative/CAD toolbar fallback: click the body of the same likely creation control if its "
         "dropdown "
         "did not expose a menu, then place content on the canvas."},
        {"computer_click", click(palette_x, palette_y), "select first visible palette item from " + label,
         "select_visible_palette_item", true, std::nullopt,
         "Generic creative/CAD palette fallback: if the control body opened a palette, select its first "
         "visible "
         "primitive/asset before placement."},
        {"computer_click", click(px, py), "place " + label, "place_creation_on_canvas", std::nullopt, true,
         "Generic creative/CAD placement step: after selecting a creation affordance or popup item, click "
         "the "
         "visible workspace/workplane to place the object instead of only browsing menus."},
        {"computer_drag", drag, "size " + label, "size_creation_on_canvas", std::nullopt, last,
         "Generic creative/CAD sizing step: many modelers require a click-drag on the canvas to define "
         "primitive "
         "size. After this, SIVO may try export routes, but the final artifact still must be verified."},
        {"computer_key",
         {{"keys", "Return"}},
         "commit " + label,
         "commit_creation",
         std::nullopt,
         true,
         "Generic creative/CAD commit step: accept the current placed/sized primitive before moving to "
         "export "
         "verification."},
    };
    for (const auto& s : steps) {
      if (actions.size() >= 30) break;
      json action = {{"tool", s.tool}, {"args", s.args}, {"label", s.label}, {"phase", s.phase}};
      if (s.selection) action["creation_selection_after"] = *s.selection;
      if (s.ready) action["content_ready_after"] = *s.ready;
      action["reason"] = s.reason;
      actions.push_back(std::move(action));
    }
  }
  return actions;
}

std::optional<json> estimate_app_control_evidence(const std::vector<DesktopWindow>& windows,
                                                  const std::optional<json>& resources) {
  const auto primary = pick_primary_app_window(windows);
  if (!primary) return std::nullopt;
  const Rect p = rect_of(*primary);
  const json window = window_entry_to_json(*primary);
  const json none = json::object();
  const json& evidence = resources ? *resources : none;
  const Labels labels{menu_command_labels(evidence), translator_format_labels(evidence), creation_labels(evidence)};
  json overlays = json::array(), rows = json::array();
  for (const DesktopWindow* q : menu_like_overlays(windows, *primary)) {
    json overlay = overlay_object(*q, p, labels);
    const json& estimated = overlay["estimated_rows"];
    for (size_t i = 0; i < estimated.size() && i < 8 && rows.size() < 18; ++i) rows.push_back(estimated[i]);
    overlays.push_back(std::move(overlay));
  }
  json app = {{"primary_app_window", window},
              {"app_fingerprint", compute_app_fingerprint(window)},
              {"learning_policy",
               {{"scope", "generic per-app control map, not a product-specific script"},
                {"reuse",
                 "If known_app_control_maps exists for this fingerprint, verify the current screen still "
                 "matches, then try "
                 "the remembered menu/resource/automation route before broad menu wandering."},
                {"refresh",
                 "When the remembered route fails or the app version/layout differs, sweep menus quickly "
                 "once, capture "
                 "each menu, and update the map."}}},
              {"automation_strategy",
               json::array({"semantic_ui_tree_first", "app_resources_and_command_ids",
                            "menu_sweep_once_then_remember", "vision_mouse_keyboard_fallback"})},
              {"creation_probe_actions", build_creation_probe_actions(p.x, p.y, p.w, p.h, evidence)},
              {"app_menu_probe_actions", app_menu_probe_actions(p)},
              {"visible_menu_like_overlays", overlays},
              {"actionable_menu_rows", rows},
              {"note",
               "Generic app-control evidence. Prefer visible app/resource/menu/automation affordances over "
               "blank canvas "
               "clicks; verify each action with another capture."}};
  if (resources) app["resource_evidence"] = resource_excerpt(*resources);
  return app;
}

}  // namespace sivo::desktop
