#include "operator/execute/desktop_redirects.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "desktop/window_tree.h"
#include "operator/execute/desktop_fast_path.h"
#include "operator/execute/desktop_json.h"
#include "operator/text/candidate_scores.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::execute {

using nlohmann::json;

namespace {

// A number argument, rounded; none for other types.
std::optional<double> number_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string row_text(const json& row) {
  const auto field = [&](const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return text::ascii_lower(field("id") + " " + field("label"));
}

bool is_format_row(const json& row, const std::vector<std::string>& formats) {
  const std::string t = row_text(row);
  std::vector<std::string> words;
  std::string current;
  for (const char c : t + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  for (std::string_view f : formats) {
    while (!f.empty() && f.front() == '.') f.remove_prefix(1);
    const std::string bare = text::ascii_lower(f);
    if (bare.empty()) continue;
    if (contains(t, "." + bare) || std::ranges::find(words, bare) != words.end()) return true;
  }
  return false;
}

std::optional<DesktopCall> row_action(const json& row) {
  const auto tool = row.find("tool");
  const auto args = row.find("args");
  if (tool == row.end() || !tool->is_string() || args == row.end()) return std::nullopt;
  const std::string name(text::trim(tool->get<std::string>()));
  if (name.empty()) return std::nullopt;
  return DesktopCall{name, *args};
}

}  // namespace

bool same_desktop_action(const DesktopCall& a, const DesktopCall& b) {
  if (a.tool != b.tool) return false;
  if (a.tool == "computer_click") {
    const auto ax = integer_arg(a.args, "x"), ay = integer_arg(a.args, "y");
    const auto bx = integer_arg(b.args, "x"), by = integer_arg(b.args, "y");
    return ax && ay && bx && by && std::abs(*ax - *bx) <= 4 && std::abs(*ay - *by) <= 4;
  }
  return a.args == b.args;
}

std::string desktop_call_key(const DesktopCall& call) {
  return call.tool + ":" + call.args.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool trusted_menu_visible(const json& evidence) {
  return !evidence_array_at(evidence, "/app_control_evidence/visible_menu_like_overlays").empty() &&
         !evidence_array_at(evidence, "/app_control_evidence/actionable_menu_rows").empty();
}

bool dialog_in_front(const json& evidence) {
  for (const auto& entry : evidence_array_at(evidence, "/suggested_next_actions")) {
    if (!entry.is_object() || !entry.contains("window") || !entry["window"].is_object()) continue;
    const json& window = entry["window"];
    const std::string t =
        window.contains("title") && window["title"].is_string() ? window["title"].get<std::string>() : "";
    if (desktop::title_looks_like_dialog(t) || desktop::is_file_dialog_title(t)) return true;
  }
  return false;
}

bool menu_row_serves_output(std::string_view request, const json& row) {
  return row.is_object() && (contains(row_text(row), "export") || is_format_row(row, requested_output_extensions(request)));
}

std::optional<DesktopCall> best_menu_row_action(std::string_view request, const json& evidence, bool placed) {
  const json& rows = evidence_array_at(evidence, "/app_control_evidence/actionable_menu_rows");
  if (rows.empty()) return std::nullopt;
  if (!placed && asks_to_create_object(request)) {
    const json* best = nullptr;
    int best_score = 0;
    for (const auto& row : rows) {
      if (!row.is_object() || !mentions_3d_asset_placement(row)) continue;
      const int score = score_primitive_control(row);
      if (best == nullptr || score >= best_score) best = &row, best_score = score;
    }
    if (best != nullptr) return row_action(*best);
  }
  const std::vector<std::string> formats = requested_output_extensions(request);
  for (const auto& row : rows)
    if (row.is_object() && is_format_row(row, formats)) return row_action(row);
  if (!formats.empty() || contains(text::ascii_lower(request), "export"))
    for (const auto& row : rows)
      if (row.is_object() && contains(row_text(row), "export")) return row_action(row);
  return std::nullopt;
}

void record_desktop_result(CreationState& state, const DesktopCall& call, bool succeeded) {
  if (!succeeded) return;
  const std::string key = desktop_call_key(call);
  if (!state.expected_selection.empty() && key == state.expected_selection) {
    state.selected = true;
    state.stage = 0;
  }
  if (!state.expected_placement.empty() && key == state.expected_placement) {
    state.placed = true;
    state.selected = false;
  }
}

std::optional<CreationStep> next_creation_probe(std::string_view request, const json& evidence,
                                                CreationState& state) {
  if (state.placed || !asks_to_create_object(request) || trusted_menu_visible(evidence) ||
      dialog_in_front(evidence))
    return std::nullopt;
  const json& actions = evidence_array_at(evidence, "/app_control_evidence/creation_probe_actions");
  if (actions.empty()) return std::nullopt;
  const json* chosen = nullptr;
  // Once a creation item is selected every step places it, whichever step the list gave.
  const bool placing = state.selected;
  if (state.selected) {
    std::vector<const json*> placement;
    for (const auto& a : actions) {
      const std::string phase =
          a.is_object() && a.contains("phase") && a["phase"].is_string() ? a["phase"].get<std::string>() : "";
      if (phase == "place_creation_on_canvas" || phase == "size_creation_on_canvas" ||
          phase == "commit_creation")
        placement.push_back(&a);
    }
    if (!placement.empty()) chosen = placement[state.stage % placement.size()];
  }
  if (chosen == nullptr) {
    if (state.stage >= actions.size()) return std::nullopt;
    chosen = &actions[state.stage];
  }
  if (!chosen->is_object()) return std::nullopt;
  const auto tool = chosen->find("tool");
  if (tool == chosen->end() || !tool->is_string() || text::trim(tool->get<std::string>()).empty())
    return std::nullopt;
  CreationStep step{.call = {std::string(text::trim(tool->get<std::string>())),
                             chosen->contains("args") ? (*chosen)["args"] : json::object()}};
  const std::string label = chosen->contains("label") && (*chosen)["label"].is_string()
                                ? (*chosen)["label"].get<std::string>()
                                : "creation toolbar candidate";
  const char* flag = placing ? "content_ready_after" : "creation_selection_after";
  const bool flagged = chosen->contains(flag) && (*chosen)[flag].is_boolean() && (*chosen)[flag].get<bool>();
  step.reason =
      placing ? "A visible creation/menu item was selected. SIVO is placing that app-native content on the "
                "workspace (" +
                    label + ") before export."
              : "No model content has been placed yet. SIVO is probing a generic app-native creation "
                "control (" +
                    label +
                    ") from resource/screen evidence, then it will capture the popup or scene before "
                    "export.";
  if (state.stage != UINT32_MAX) ++state.stage;
  if (flagged) (placing ? state.expected_placement : state.expected_selection) = desktop_call_key(step.call);
  return step;
}

std::optional<DesktopRedirect> handle_repeated_click(std::string_view request, const DesktopCall& current,
                                                     uint32_t iteration, ClickRepeats& repeats,
                                                     const std::function<json()>& observe) {
  const uint32_t gap = iteration > repeats.last_iteration ? iteration - repeats.last_iteration : 0;
  if (!repeats.previous || gap > 1 || !same_desktop_action(current, *repeats.previous)) {
    repeats = {.previous = current, .count = 1, .last_iteration = iteration};
    return std::nullopt;
  }
  if (repeats.count != UINT32_MAX) ++repeats.count;
  repeats.last_iteration = iteration;
  if (repeats.count <= 1) return std::nullopt;
  const json evidence = observe();
  const auto answer = [&](DesktopCall call, const char* message) {
    repeats.previous = call;
    repeats.count = 1;
    return DesktopRedirect{std::move(call), message};
  };
  const json& overlays = evidence_array_at(evidence, "/app_control_evidence/visible_menu_like_overlays");
  const auto cx = number_arg(current.args, "x"), cy = number_arg(current.args, "y");
  // The row beside a create or import row, in the submenu the app menu opened on its line.
  if (asks_to_create_object(request) && current.tool == "computer_click" && cx && cy) {
    const json* hit = nullptr;
    for (const auto& row : evidence_array_at(evidence, "/app_control_evidence/actionable_menu_rows")) {
      const auto rx = number_arg(row.is_object() && row.contains("args") ? row["args"] : json(), "x");
      const auto ry = number_arg(row.is_object() && row.contains("args") ? row["args"] : json(), "y");
      if (rx && ry && std::abs(*rx - *cx) <= 18 && std::abs(*ry - *cy) <= 18) {
        hit = &row;
        break;
      }
    }
    if (hit != nullptr && mentions_3d_asset_placement(*hit)) {
      const auto x = static_cast<int64_t>(std::llround(*cx)), y = static_cast<int64_t>(std::llround(*cy));
      for (const auto& overlay : overlays) {
        if (!overlay.is_object() || overlay.value("near_primary_app_menu", false) != true) continue;
        const auto box = window_box(overlay);
        if (!box || box->width <= 319 || box->height <= 119) continue;
        if (y < box->y - 8 || y > box->y + box->height + 8) continue;
        const int64_t right = box->x + box->width;
        if (right - 24 <= x + 48) continue;
        const double w = static_cast<double>(box->width);
        const int64_t reach = x + static_cast<int64_t>(std::llround(0.37 * w));
        const int64_t middle = box->x + static_cast<int64_t>(std::llround(0.52 * w));
        const int64_t nx = std::min(right - 24, std::max(reach, middle));
        const int64_t ny = std::clamp(y, box->y + 8, std::max(box->y + 8, box->y + box->height - 8));
        const DesktopCall next{"computer_click", {{"x", nx}, {"y", ny}, {"button", 1}}};
        if (same_desktop_action(next, current)) return std::nullopt;
        return answer(
            next,
            "Repeated create/import menu row advanced: the same app-menu row was selected again, so SIVO "
            "used the adjacent submenu row on the same line instead of looping.");
      }
    }
  }
  if (!overlays.empty())
    return answer(
        {"computer_key", {{"keys", "Escape"}}},
        "Repeated menu/control click had no adjacent route in fresh evidence, so SIVO cleared the stale "
        "menu/popup and will capture a fresh app state instead of looping on the same coordinate.");
  for (const auto& probe : evidence_array_at(evidence, "/app_control_evidence/creation_probe_actions")) {
    if (!probe.is_object() || !probe.contains("tool") || !probe["tool"].is_string()) continue;
    const std::string tool(text::trim(probe["tool"].get<std::string>()));
    if (tool.empty()) continue;
    DesktopCall call{tool, probe.contains("args") ? probe["args"] : json::object()};
    if (same_desktop_action(call, current)) continue;
    return answer(
        std::move(call),
        "Repeated desktop click made no progress, so SIVO advanced to another evidence-backed create/place "
        "action instead of repeating the same coordinate.");
  }
  return std::nullopt;
}

}  // namespace sivo::operator_::execute
