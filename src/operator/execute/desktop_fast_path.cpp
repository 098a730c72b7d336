#include "operator/execute/desktop_fast_path.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "context/text_clip.h"
#include "core/text.h"
#include "desktop/window_tree.h"
#include "operator/execute/named_tools.h"
#include "operator/text/request/phrases.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::execute {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<int64_t> number_at(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return static_cast<int64_t>(std::llround(it->get<double>()));
}

// The member's text; "" when it is missing or no text (malformed evidence drops out, never throws).
std::string text_at(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t rounded(double v) { return static_cast<int64_t>(std::llround(v)); }

// The runs of the lower-cased text made of letters, digits and the characters of `extra`.
std::vector<std::string> word_runs(std::string_view text, std::string_view extra) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text::ascii_lower(text)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos) {
      current += c;
    } else if (!current.empty()) {
      out.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string bare_extension(std::string_view ext) {
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return text::ascii_lower(ext);
}

bool exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The save dialog's path: "sivo_{words}_export.{ext}" in the Desktop folder (else HOME, else
// /tmp), or the file name alone for a Windows program.
std::optional<std::string> save_path(std::string_view request, const json& evidence, const fs::path& home) {
  const std::vector<std::string> extensions = requested_output_extensions(request);
  if (extensions.empty()) return std::nullopt;
  static const std::set<std::string, std::less<>> kStop = {
      "add",    "and",   "app",  "application", "as",     "artifact", "build",    "cad",  "create", "design", "draw",
      "export", "file",  "final", "format",     "from",   "into",     "make",     "mesh", "model",  "object", "or",
      "output", "part",  "save", "software",    "stl",    "the",      "tool",     "using", "with"};
  const std::vector<std::string> named = named_tool_words(request);
  std::set<std::string> bare;
  for (const auto& e : extensions) bare.insert(bare_extension(e));
  std::vector<std::string> words;
  for (auto& w : word_runs(request, "_")) {
    if (w.size() < 3 || std::ranges::all_of(w, [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (kStop.contains(w) || bare.contains(w) || std::ranges::find(named, w) != named.end()) continue;
    if (std::ranges::find(words, w) != words.end()) continue;
    words.push_back(std::move(w));
    if (words.size() == 3) break;
  }
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : "_") + w;
  const std::string name =
      fmt::format("sivo_{}_export.{}", joined.empty() ? "artifact" : joined, bare_extension(extensions.front()));
  if (is_windows_app_window(evidence)) return name;
  fs::path folder = "/tmp";
  if (!home.empty()) folder = is_dir(home / "Desktop") ? home / "Desktop" : home;
  return (folder / name).string();
}

// The open dialog's path: the best native asset of the evidence, else the best local file of a
// requested format under Desktop, Downloads, Documents and /tmp.
std::optional<std::string> open_path(std::string_view request, const json& evidence, const fs::path& home) {
  std::vector<std::string> request_words = word_runs(request, "-_");
  std::ranges::sort(request_words);
  request_words.erase(std::unique(request_words.begin(), request_words.end()), request_words.end());
  const auto long_words_in = [&](std::string_view name, int points) {
    int score = 0;
    for (const auto& w : request_words)
      if (w.size() >= 4 && contains(name, w)) score += points;
    return score;
  };

  const json::json_pointer assets_at("/app_control_evidence/resource_evidence/native_asset_items");
  if (evidence.contains(assets_at) && evidence.at(assets_at).is_array()) {
    static constexpr std::pair<std::string_view, int> kShapes[] = {
        {"cube", 40}, {"box", 40},  {"cylinder", 35}, {"cone", 35}, {"pyramid", 35},
        {"wedge", 30}, {"roof", 30}, {"sphere", 20},  {"torus", 15}};
    std::vector<std::pair<int, std::string>> scored;
    for (const auto& item : evidence.at(assets_at)) {
      if (!item.is_object()) continue;
      const std::string path(text::trim(text_at(item, "path")));
      if (path.empty() || !exists(path)) continue;
      const std::string category = text::ascii_lower(text_at(item, "category"));
      const std::string name = text::ascii_lower(text_at(item, "name"));
      int score = contains_any(category, {"geometric", "shape", "primitive"}) ? 90 : 10;
      score += long_words_in(name, 60);
      for (const auto& [shape, points] : kShapes)
        if (contains(name, shape)) score += points;
      scored.emplace_back(score, path);
    }
    std::ranges::sort(scored, [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    if (!scored.empty()) return dialog_path_text(scored.front().second, evidence);
  }

  const std::vector<std::string> extensions = requested_output_extensions(request);
  if (extensions.empty()) return std::nullopt;
  std::vector<fs::path> roots;
  if (!home.empty())
    for (const char* sub : {"Desktop", "Downloads", "Documents"}) roots.push_back(home / sub);
  roots.emplace_back("/tmp");
  struct Found {
    int score;
    fs::file_time_type time;
    std::string path;
  };
  std::vector<Found> found;
  for (const auto& root : roots) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it.depth() >= 3) it.disable_recursion_pending();
      std::error_code kind;
      if (!it->is_regular_file(kind)) continue;
      const std::string name = text::ascii_lower(it->path().filename().string());
      const bool wanted = std::ranges::any_of(extensions, [&](const std::string& e) {
        return name.ends_with("." + bare_extension(e));
      });
      if (!wanted) continue;
      int score = contains_any(name, {"input", "handoff"}) ? 100 : 20;
      if (contains_any(name, {"output", "export"})) score -= 60;
      score += long_words_in(name, 20);
      std::error_code time_ec;
      const auto time = it->last_write_time(time_ec);
      if (time_ec) continue;
      found.push_back({score, time, it->path().string()});
    }
  }
  std::ranges::sort(found, [](const Found& a, const Found& b) {
    return a.score != b.score ? a.score > b.score : a.time > b.time;
  });
  if (found.empty()) return std::nullopt;
  return dialog_path_text(found.front().path, evidence);
}

}  // namespace

std::optional<WindowBox> window_box(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const json::json_pointer nested("/window/geometry");
  const json* geometry = nullptr;
  if (element.contains(nested) && element.at(nested).is_object())
    geometry = &element.at(nested);
  else if (element.contains("geometry") && element["geometry"].is_object())
    geometry = &element["geometry"];
  if (geometry == nullptr) return std::nullopt;
  const auto x = number_at(*geometry, "x"), y = number_at(*geometry, "y");
  const auto w = number_at(*geometry, "width"), h = number_at(*geometry, "height");
  if (!x || !y || !w || !h) return std::nullopt;
  WindowBox box{*x, *y, *w, *h};
  // A framed window's own geometry is its offset in the frame; where it stands on the screen is
  // what a click needs.
  const json& window = element.contains("window") && element["window"].is_object() ? element["window"] : element;
  if (window.contains("screen") && window["screen"].is_object()) {
    const auto sx = number_at(window["screen"], "x"), sy = number_at(window["screen"], "y");
    if (sx && sy) box.x = *sx, box.y = *sy;
  }
  return box;
}

std::string dialog_signature(const json& window) {
  const std::string title =
      text::ascii_lower(window.is_object() && window.contains("title") && window["title"].is_string()
                            ? window["title"].get<std::string>()
                            : std::string());
  const auto box = window_box(window);
  if (!box) return title;
  return fmt::format("{}:{}:{}:{}:{}", title, box->x, box->y, box->width, box->height);
}

bool asks_to_create_object(std::string_view text) {
  return contains_any(text::ascii_lower(text), {"make ", "create ", "build ", "draw ", "model ", "3d", "cad",
                                                "castle", "object", "part", "mesh", "geometry"});
}

bool is_windows_app_window(const json& evidence) {
  const json::json_pointer at("/app_control_evidence/primary_app_window");
  if (!evidence.is_object() || !evidence.contains(at) || !evidence.at(at).is_object()) return false;
  const std::string described = text::ascii_lower(evidence.at(at).dump());
  return contains(described, ".exe") || contains(described, "wine");
}

std::string dialog_path_text(std::string_view path, const json& evidence) {
  if (!is_windows_app_window(evidence) || !contains(path, "/")) return std::string(path);
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out = "Z:\\";
  for (const char c : rest) out += c == '/' ? '\\' : c;
  return out;
}

std::optional<FileDialogStep> plan_file_dialog_step(std::string_view request, const json& evidence, uint32_t step,
                                                    const fs::path& home) {
  if (!asks_to_create_object(request) && requested_output_extensions(request).empty()) return std::nullopt;
  if (!evidence.is_object() || !evidence.contains("suggested_next_actions") ||
      !evidence["suggested_next_actions"].is_array())
    return std::nullopt;
  const json* dialog = nullptr;
  bool save = false;
  WindowBox box;
  for (const auto& action : evidence["suggested_next_actions"]) {
    if (text_at(action, "type") != "possible_modal_dialog") continue;
    if (!action.contains("window") || !action["window"].is_object()) return std::nullopt;
    const std::string title = text_at(action["window"], "title");
    const auto kind = desktop::file_dialog_kind(title);
    const auto found = window_box(action);
    if (!kind || !found || found->width < 420 || found->height < 260) continue;
    dialog = &action["window"];
    save = *kind == desktop::FileDialogKind::save;
    box = *found;
    break;
  }
  if (dialog == nullptr) return std::nullopt;
  FileDialogStep planned{.signature = dialog_signature(*dialog), .save_dialog = save};
  switch (step) {
    case 0:
      planned.tool = "computer_click";
      planned.args = {{"x", box.x + rounded(0.34 * static_cast<double>(box.width))},
                      {"y", box.y + rounded(0.9 * static_cast<double>(box.height))},
                      {"button", 1}};
      planned.label = "File dialog detected: SIVO focused the filename/location field.";
      break;
    case 1:
      planned.tool = "computer_key";
      planned.args = {{"keys", "ctrl+a"}};
      planned.label = "File dialog detected: SIVO selected the current filename/location text.";
      break;
    case 2:
      planned.tool = "computer_key";
      planned.args = {{"keys", "BackSpace"}};
      planned.label = "File dialog detected: SIVO cleared the selected filename/location field.";
      break;
    case 3: {
      const auto path = save ? save_path(request, evidence, home) : open_path(request, evidence, home);
      if (!path) return std::nullopt;
      planned.tool = "computer_type";
      planned.args = {{"text", *path}};
      planned.label =
          save ? "File dialog detected: SIVO typed the requested output artifact path directly into the filename "
                 "field."
               : "File dialog detected: SIVO typed the best local model handoff path directly into the filename "
                 "field.";
      break;
    }
    case 4:
      planned.tool = "computer_key";
      planned.args = {{"keys", "Return"}};
      planned.label = "File dialog detected: SIVO submitted the selected local path.";
      planned.final_step = true;
      break;
    default:
      return std::nullopt;
  }
  return planned;
}

std::optional<DialogRecovery> desktop_dialog_recovery_call(const json& evidence, uint32_t attempt) {
  if (!evidence.is_object() || !evidence.contains("suggested_next_actions") ||
      !evidence["suggested_next_actions"].is_array())
    return std::nullopt;
  for (const auto& action : evidence["suggested_next_actions"]) {
    if (text_at(action, "type") != "possible_modal_dialog") continue;
    // The first possible dialog decides.
    if (!action.contains("window") || !action["window"].is_object()) return std::nullopt;
    const json& window = action["window"];
    const std::string raw_title =
        window.contains("title") && window["title"].is_string() ? window["title"].get<std::string>() : "";
    const std::string title = text::ascii_lower(text::trim(raw_title));
    if (contains_any(title, {"toolbar", "invisible", "device window"}) ||
        desktop::is_file_dialog_title(title))
      return std::nullopt;
    const auto input = window.find("accepts_input");
    if (input == window.end() || !input->is_boolean() || input->get<bool>()) return std::nullopt;
    const auto id = window.find("id");
    if (id == window.end() || !id->is_string() || text::trim(id->get<std::string>()).empty())
      return std::nullopt;
    const auto box = window_box(action);
    if (!box || box->width <= 219 || box->height <= 89) return std::nullopt;
    DialogRecovery out{.signature = dialog_signature(window)};
    if (attempt % 2 == 1) {
      out.tool = "computer_capture";
      out.args = json::object();
      out.reason =
          "Non-input desktop dialog recovery: SIVO captured fresh evidence after the window-manager close "
          "action.";
    } else {
      out.tool = "computer_close_window";
      out.args = {{"window", text::trim(id->get<std::string>())}};
      out.reason =
          "Non-input desktop dialog detected: SIVO closed the window-manager dialog handle so it can "
          "continue with "
          "app controls and resource evidence instead of repeating pass-through clicks.";
    }
    return out;
  }
  return std::nullopt;
}


std::optional<DesktopFastAction> visible_desktop_action(std::string_view request, const json& evidence,
                                                        DesktopSituations& situations, const fs::path& home,
                                                        uint32_t iteration) {
  std::optional<DesktopFastAction> action;
  if (const auto recovery = counted_pass(situations.dialog, [&](uint32_t attempt) {
        return desktop_dialog_recovery_call(evidence, attempt);
      }))
    action = DesktopFastAction{.tool = recovery->tool, .args = recovery->args, .reason = recovery->reason};
  if (!action) {
    const auto planned = counted_pass(situations.file_dialog, [&](uint32_t step) {
      return plan_file_dialog_step(request, evidence, step, home);
    });
    if (planned) {
      action = DesktopFastAction{.tool = planned->tool, .args = planned->args, .reason = planned->label};
      if (planned->final_step && !planned->save_dialog) situations.creation.placed = true;
    } else {
      situations.file_dialog = {};
    }
  }
  if (!action && trusted_menu_visible(evidence)) {
    if (const auto row = best_menu_row_action(request, evidence, situations.creation.placed)) {
      action =
          DesktopFastAction{.tool = row->tool,
                            .args = row->args,
                            .reason =
                                "Visible app menu detected: SIVO used the freshly-probed evidence-labeled "
                                "app-menu row for the requested artifact instead of sending a blind "
                                "placeholder action."};
      if (!situations.creation.placed && asks_to_create_object(request))
        situations.creation.expected_selection = desktop_call_key(*row);
    }
  }
  if (!action) {
    const auto probe = next_creation_probe(request, evidence, situations.creation);
    if (!probe) return std::nullopt;
    action = DesktopFastAction{.tool = probe->call.tool,
                               .args = probe->call.args,
                               .reason = probe->reason,
                               .kind = DesktopFastAction::Kind::creation_probe,
                               .proposed_tool = "desktop_creation_probe",
                               .proposed_args = {{"stage", situations.creation.stage}}};
  }
  // The evidence of this turn is the fresh look the handler needs.
  if (const auto repeated = handle_repeated_click(request, {action->tool, action->args}, iteration,
                                                  situations.clicks, [&] { return evidence; })) {
    action->tool = repeated->call.tool;
    action->args = repeated->call.args;
    action->reason += " " + repeated->message;
  }
  return action;
}

std::string summarize_tool_call(std::string_view tool, const json& args) {
  return fmt::format(
      "{}({})", tool,
      context::clip_text_collapsed(args.dump(-1, ' ', false, json::error_handler_t::replace), 220));
}

std::string desktop_redirect_line(uint32_t iteration, std::string_view proposed_tool,
                                  const json& proposed_args, std::string_view tool, const json& args,
                                  std::string_view result) {
  return fmt::format("[OperatorDesktop] iteration {} redirect {} -> {}: {}", iteration,
                     summarize_tool_call(proposed_tool, proposed_args), summarize_tool_call(tool, args),
                     context::clip_text_collapsed(result, 320));
}

json desktop_fast_reply(const DesktopFastAction& action, const std::string& call_id) {
  return {
      {"message",
       {{"role", "assistant"},
        {"content_blocks",
         json::array(
             {{{"type", "text"},
               {"text", (action.kind == DesktopFastAction::Kind::creation_probe
                             ? "High-confidence desktop creation probe: "
                             : "High-confidence visible desktop action: ") +
                            action.reason}},
              {{"type", "tool_use"}, {"id", call_id}, {"name", action.tool}, {"input", action.args}}})}}}};
}

}  // namespace sivo::operator_::execute
