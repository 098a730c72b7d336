#include "server/small_utilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/text.h"
#include "core/whole_file.h"

namespace sivo::server {

namespace {


std::optional<std::string> first_js_word(std::string_view command) {
  size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    const size_t start = i;
    while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    const std::string_view word = command.substr(start, i - start);
    if (word.ends_with(".js")) return std::string(word);
  }
  return std::nullopt;
}

}  // namespace

std::string download_choice_reply(std::string_view option_label, std::string_view request) {
  const std::string_view asked = text::trim(request);
  if (asked.empty()) return fmt::format("Download {}", option_label);
  return fmt::format("Download {}, then {}", option_label, asked);
}

std::string join_words_single_spaced(std::string_view input) {
  std::string lowered(input);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text::collapse_white_space(lowered);
}

ChildOutcome cancelled_child_outcome(std::string_view label, std::string_view task) {
  return ChildOutcome{std::string(label), std::string(task), "cancelled",
                      fmt::format("Delegated child `{}` was not dispatched: the run was cancelled before it started.",
                                  label)};
}

std::optional<std::string> color_grade_filter(const ColorGrade& g) {
  constexpr double kEpsilon = 0.000001;
  if (std::abs(g.brightness) < kEpsilon && std::abs(g.contrast) < kEpsilon && std::abs(g.saturation) < kEpsilon &&
      std::abs(g.warmth) < kEpsilon)
    return std::nullopt;
  const double brightness = std::clamp(g.brightness / 100.0, -1.0, 1.0);
  const double contrast = std::clamp(1.0 + g.contrast / 100.0, 0.0, 2.0);
  const double saturation = std::clamp(1.0 + g.saturation / 100.0, 0.0, 3.0);
  const double warmth = std::clamp(g.warmth / 500.0, -0.2, 0.2);
  std::string chain = fmt::format("eq=brightness={:.6f}:contrast={:.6f}:saturation={:.6f}", brightness, contrast,
                                  saturation);
  if (std::abs(warmth) >= kEpsilon) chain += fmt::format(",colorbalance=rs={:.6f}:bs={:.6f}:pl=1", warmth, -warmth);
  return chain;
}

bool is_operator_agent_kind(std::string_view kind) { return kind == "operator" || kind == "operator_build"; }

bool is_queued_operator_job(std::string_view kind, std::string_view status) {
  return is_operator_agent_kind(kind) && status == "queued";
}

ProjectProbe probe_project_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  ProjectProbe probe;
  probe.folder = folder;
  probe.has_node_modules = std::filesystem::is_directory(folder / "node_modules", ec);
  probe.has_package_json = std::filesystem::is_regular_file(folder / "package.json", ec);
  return probe;
}

std::optional<std::string> find_node_server_entry(const std::filesystem::path& folder) {
  std::optional<std::string> candidate;
  if (std::optional<std::string> package = read_whole_file(folder / "package.json")) {
    const nlohmann::json doc = parse_json_or_discarded(*package);
    if (!doc.is_discarded()) {
      const nlohmann::json::json_pointer start("/scripts/start");
      if (doc.contains(start) && doc.at(start).is_string()) candidate = first_js_word(doc.at(start).get<std::string>());
      if (!candidate && doc.is_object() && doc.contains("main") && doc["main"].is_string() &&
          doc["main"].get<std::string>().ends_with(".js"))
        candidate = doc["main"].get<std::string>();
    }
  }
  if (!candidate) {
    std::error_code ec;
    for (const char* name : {"server.js", "app.js", "index.js", "main.js"}) {
      if (std::filesystem::is_regular_file(folder / name, ec)) {
        candidate = name;
        break;
      }
    }
  }
  if (!candidate) return std::nullopt;
  const std::optional<std::string> source = read_whole_file(folder / *candidate);
  if (!source) return std::nullopt;
  if (source->find(".listen(") == std::string::npos && source->find("createServer") == std::string::npos)
    return std::nullopt;
  return candidate;
}

bool has_node_server_entry(const std::filesystem::path& folder) { return find_node_server_entry(folder).has_value(); }

std::string concat_list_entry(const std::filesystem::path& path) {
  std::string shown = text::lossy_utf8(path.string());
  std::replace(shown.begin(), shown.end(), '\\', '/');
  std::string quoted;
  for (char c : shown) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return "file '" + quoted + "'\n";
}

}  // namespace sivo::server
