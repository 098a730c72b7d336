#include "operator/run_gates/progress_monitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "context/text_clip.h"
#include "core/hash.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/shell/written_paths.h"
#include "operator/text/request/phrases.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::run_gates {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 16> kArtifactExtensions = {
    ".stl", ".obj",  ".3mf",   ".step", ".stp", ".iges", ".igs",  ".fbx",
    ".glb", ".gltf", ".blend", ".svg",  ".png", ".jpg",  ".jpeg", ".pdf"};
constexpr std::array<std::string_view, 6> kScreenEvidence = {
    "screen_evidence", "app_control_evidence", "visible_windows",
    "xwininfo",        "primary_app_window",   "visible_menu_like_overlays"};

uint32_t bump(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

template <size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text::contains(text, w); });
}

// The text after the last "." of a format, lower-cased ("" when none is left).
std::string format_extension(std::string_view format) {
  const size_t dot = format.rfind('.');
  return text::to_lower(dot == std::string_view::npos ? format : format.substr(dot + 1));
}

ProgressClass classify_call(const MonitoredCall& call, std::string_view lower_result) {
  static constexpr std::array<std::string_view, 8> kLooks = {
      "computer_capture", "computer_window", "browser_read",   "browser_screenshot",
      "read_file",        "list_files",      "search_content", "count_lines"};
  static constexpr std::array<std::string_view, 10> kInputs = {
      "computer_click",         "computer_double_click", "computer_drag", "computer_scroll",
      "computer_key",           "computer_type",         "computer_move", "computer_wait",
      "computer_clipboard_get", "computer_clipboard_set"};
  static constexpr std::array<std::string_view, 5> kWrites = {"write_file", "edit_file", "apply_patch",
                                                              "save_checkpoint", "restore_checkpoint"};
  static constexpr std::array<std::string_view, 3> kWeb = {"web_search", "web_fetch", "browser_open"};
  const auto named = [&](const auto& list) { return std::ranges::find(list, call.name) != list.end(); };
  if (named(kLooks)) return ProgressClass::observation;
  if (named(kInputs)) return ProgressClass::desktop_input;
  if (named(kWrites)) return ProgressClass::file_mutation;
  if (named(kWeb)) return ProgressClass::web;
  if (call.name != "bash") return ProgressClass::other;
  const std::string command = text::to_lower(call.args.is_object() && call.args.contains("command") &&
                                                     call.args["command"].is_string()
                                                 ? call.args["command"].get<std::string>()
                                                 : std::string());
  static constexpr std::array<std::string_view, 5> kLaunch = {"wine", "xdg-open", "gtk-launch", "open ",
                                                              "start "};
  if (has_any(command, kLaunch) || text::contains(lower_result, "pid") ||
      text::contains(lower_result, "window"))
    return ProgressClass::app_launch;
  if (!shell_command_write_paths(command).empty()) return ProgressClass::file_mutation;
  if (has_any(command, kArtifactExtensions) || has_any(lower_result, kArtifactExtensions))
    return ProgressClass::artifact;
  return ProgressClass::other;
}

void add_class(std::vector<ProgressClass>& classes, ProgressClass c) {
  if (std::ranges::find(classes, c) == classes.end()) classes.push_back(c);
}

bool holds(const std::vector<ProgressClass>& classes, ProgressClass c) {
  return std::ranges::find(classes, c) != classes.end();
}

// A lower-case UUID ("8-4-4-4-12" hex digits) starts at `at`.
bool uuid_at(std::string_view text, size_t at) {
  if (text.size() - at < 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const char ch = text[at + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? ch != '-' : !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// Digits and white space do not tell screen states apart; the first 5000 bytes do. Nor does a
// UUID: every capture is saved under a fresh one ("screenshot_<uuid>.png", named in the result
// and its window evidence), so with it two captures of an unchanged screen would never match.
uint64_t screen_fingerprint(std::string_view lower_result) {
  std::string normal;
  for (size_t i = 0; i < lower_result.size(); ++i) {
    if (normal.size() >= 5000) break;
    if (uuid_at(lower_result, i)) {
      normal += '#';
      i += 35;
      continue;
    }
    const char ch = lower_result[i];
    if (ch >= '0' && ch <= '9')
      normal += '#';
    else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v')
      normal += ' ';
    else
      normal += ch;
  }
  return hash::fnv1a64(normal);
}

}  // namespace

std::string_view progress_class_name(ProgressClass c) {
  switch (c) {
    case ProgressClass::observation:
      return "Observation";
    case ProgressClass::desktop_input:
      return "DesktopInput";
    case ProgressClass::app_launch:
      return "AppLaunch";
    case ProgressClass::artifact:
      return "Artifact";
    case ProgressClass::file_mutation:
      return "FileMutation";
    case ProgressClass::web:
      return "Web";
    case ProgressClass::guard:
      return "Guard";
    case ProgressClass::other:
      return "Other";
  }
  return "Other";
}

size_t count_files_with_requested_extensions(const std::vector<std::string>& files,
                                             const std::vector<std::string>& extensions) {
  std::vector<std::string> exts;
  for (const auto& e : extensions) {
    std::string_view v = text::trim(e);
    while (v.starts_with('.')) v.remove_prefix(1);
    if (!v.empty()) exts.push_back(text::ascii_lower(v));
  }
  if (extensions.empty()) return files.size();
  size_t n = 0;
  for (const auto& f : files) {
    const std::string lower = text::ascii_lower(f);
    if (std::ranges::any_of(exts, [&](const std::string& e) { return lower.ends_with("." + e); })) ++n;
  }
  return n;
}

uint64_t artifact_count(const std::vector<std::string>& touched, const std::vector<std::string>& formats) {
  std::vector<std::string> extensions;
  extensions.reserve(formats.size());
  for (const auto& f : formats) extensions.push_back(format_extension(f));
  return count_files_with_requested_extensions(touched, extensions);
}

ProgressMonitor start_progress_monitor(bool desktop_run, std::string_view request,
                                       const std::vector<std::string>& touched) {
  ProgressMonitor m;
  m.desktop_run = desktop_run;
  m.formats = requested_output_extensions(request);
  m.files_at_progress = touched.size();
  m.artifacts_at_progress = artifact_count(touched, m.formats);
  return m;
}

MonitorVerdict check_iteration_progress(ProgressMonitor& m, uint32_t iteration,
                                        const std::vector<MonitoredCall>& calls, std::string_view result_text,
                                        const std::vector<std::string>& touched) {
  MonitorVerdict v;
  const std::string lower = text::to_lower(result_text);
  for (const auto& call : calls) add_class(v.classes, classify_call(call, lower));
  if (text::contains(lower, "blocked") || text::contains(lower, "guard"))
    add_class(v.classes, ProgressClass::guard);
  const bool screen_words = has_any(lower, kScreenEvidence);
  if (screen_words) add_class(v.classes, ProgressClass::observation);
  if (has_any(lower, kArtifactExtensions)) add_class(v.classes, ProgressClass::artifact);
  if (v.classes.empty()) v.classes.push_back(ProgressClass::other);

  const bool failed = tools::tool_output_signals_failure(result_text) || text::contains(lower, "blocked") ||
                      text::contains(lower, "hook denied") || text::contains(lower, "permission denied");
  if (holds(v.classes, ProgressClass::desktop_input)) m.desktop_inputs = bump(m.desktop_inputs);

  const uint64_t artifacts = artifact_count(touched, m.formats);
  bool named_output = false;
  if (!failed)
    for (const auto& f : m.formats)
      if (std::string ext = format_extension(f); !ext.empty() && text::contains(lower, "." + ext))
        named_output = true;
  v.material = touched.size() > m.files_at_progress || artifacts > m.artifacts_at_progress || named_output;

  if (holds(v.classes, ProgressClass::observation) || screen_words) {
    const uint64_t print = screen_fingerprint(lower);
    if (!m.last_fingerprint || *m.last_fingerprint != print) {
      m.last_fingerprint = print;
      m.repeated_state_streak = 0;
      m.desktop_inputs = 0;
      m.last_state_change_iteration = iteration;
      v.state_changed = true;
    } else {
      m.repeated_state_streak = bump(m.repeated_state_streak);
    }
  }

  if (v.material) {
    m.last_progress_iteration = iteration;
    m.files_at_progress = touched.size();
    m.artifacts_at_progress = artifacts;
    m.failures_since_progress = 0;
    m.repeated_state_streak = 0;
    m.desktop_inputs = 0;
  } else if (failed || holds(v.classes, ProgressClass::guard)) {
    m.failures_since_progress = bump(m.failures_since_progress);
  }
  v.no_material = iteration > m.last_progress_iteration ? iteration - m.last_progress_iteration : 0;
  v.no_state = iteration > m.last_state_change_iteration ? iteration - m.last_state_change_iteration : 0;

  std::optional<std::string_view> stall;
  if (m.desktop_run && v.no_material >= 6 && m.desktop_inputs >= 6)
    stall = "desktop input is not producing verified state changes";
  else if (m.desktop_run && v.no_material >= 4 && m.repeated_state_streak >= 3)
    stall = "screen observations are repeating without new app state";
  else if (m.failures_since_progress >= 5 && v.no_material >= 5)
    stall = "tool failures or guard blocks are accumulating without progress";
  else if (m.desktop_run && !m.formats.empty() && holds(v.classes, ProgressClass::artifact) &&
           v.no_material >= 8)
    stall = "artifact/export actions have not produced the requested output";

  if (m.failures_since_progress >= 12 && v.no_material >= 25)
    v.hard_stop =
        "SIVO Cortex stopped this run: many consecutive iterations produced no material progress and "
        "failures "
        "kept accumulating after repeated instructions to change approach. Reporting honestly instead of "
        "grinding on.";
  else if (m.desktop_run && v.no_material >= 14 && m.desktop_inputs >= 12)
    v.hard_stop =
        "SIVO Cortex stopped the desktop run because repeated desktop input did not produce verified state "
        "changes or the requested artifact.";
  else if (m.desktop_run && v.no_material >= 12 && m.repeated_state_streak >= 7)
    v.hard_stop =
        "SIVO Cortex stopped the desktop run because the same visible state kept repeating without material "
        "progress.";

  if (stall && !v.hard_stop && iteration >= m.last_guidance_iteration + 3) {
    m.last_guidance_iteration = iteration;
    const std::string advice =
        v.no_material < 8
            ? "You are not making progress. Change your approach before acting again: state in one line WHY "
              "the last action did not work, then choose a different concrete route and run a before/after "
              "observe-act-observe check."
            : "STOP. You have repeated actions that are NOT working for several turns. Do not run the same "
              "or "
              "a similar action again. Pick a genuinely DIFFERENT route now (a different tool, a different "
              "surface — accessibility tree, command palette, a script/CLI, import/export, or reading the "
              "relevant file directly). If after ONE different attempt you still cannot make verified "
              "progress, STOP and report exactly what is blocking you and what you would need to proceed — "
              "do not keep looping.";
    std::string formats;
    for (size_t i = 0; i < m.formats.size(); ++i) formats += (i ? ", " : "") + m.formats[i];
    const std::string requirement =
        m.formats.empty()
            ? "No final artifact extension is required for this task, so verify the requested "
              "user-visible result directly."
            : fmt::format("Success requires a verified output artifact with extension(s): {}.", formats);
    v.guidance = fmt::format(
        "SIVO Cortex progress guard: {}. no_material_iterations={}, no_state_iterations={}, "
        "desktop_inputs_since_state_change={}. {} If mouse/keyboard control is not changing the app, switch "
        "strategy: inspect accessibility/UI automation trees, command palettes, scripting/import-export "
        "surfaces, or ask for one user demonstration and store the learned route for this app fingerprint. "
        "Do "
        "not claim success until objective verification passes. {}",
        *stall, v.no_material, v.no_state, m.desktop_inputs, advice, requirement);
  }

  if (v.guidance || v.hard_stop) {
    json classes = json::array();
    for (const auto c : v.classes) classes.push_back(progress_class_name(c));
    v.record = json{{"schema", "sivo.operator_cortex.v1"},
                    {"iteration", iteration},
                    {"classes", std::move(classes)},
                    {"material_progress", v.material},
                    {"state_changed", v.state_changed},
                    {"files_changed", touched.size()},
                    {"artifact_count", artifacts},
                    {"desktop_inputs_since_state_change", m.desktop_inputs},
                    {"repeated_state_streak", m.repeated_state_streak},
                    {"failures_since_progress", m.failures_since_progress},
                    {"no_material_iterations", v.no_material},
                    {"no_state_iterations", v.no_state},
                    {"guidance", v.guidance ? json(*v.guidance) : json(nullptr)},
                    {"hard_stop", v.hard_stop ? json(*v.hard_stop) : json(nullptr)}};
  }
  if (v.hard_stop) {
    if (m.hard_stop_announced) {
      v.end_text = fmt::format(
          "INCOMPLETE - {} The run was ended rather than allowed to keep grinding; what was tried and what "
          "failed is in the trace above.",
          *v.hard_stop);
    } else {
      m.hard_stop_announced = true;
      v.escalation = fmt::format(
          "{}\n\nESCALATION REQUIRED: switch strategy now using accessibility/UI automation trees, app "
          "command surfaces, scripting/import-export routes, or a captured user demonstration instead of "
          "repeating the same visible actions. This is your LAST iteration before the run is ended.",
          *v.hard_stop);
    }
  }
  return v;
}

std::string cortex_log_line(uint32_t iteration, const json& record) {
  return fmt::format("[OperatorCortex] iteration {}: {}", iteration,
                     context::clip_text_collapsed(record.dump(), 500));
}

std::string cortex_lesson(std::string_view request, const json& record) {
  return fmt::format("SIVO Cortex repair receipt for '{}': {}", context::clip_text_collapsed(request, 96),
                     context::clip_text_collapsed(record.dump(), 620));
}

}  // namespace sivo::operator_::run_gates
