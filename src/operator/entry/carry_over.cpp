#include "operator/entry/carry_over.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "db/stores/operator_events.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool stem_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The word as a file name carry-over may bring; none otherwise.
std::optional<std::string> carry_over_name(std::string_view word) {
  constexpr std::string_view kEdges = "!\"'(),:;?[]`";
  while (!word.empty() && kEdges.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kEdges.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  // A sentence's full stop after a file name is no part of it.
  if (word.ends_with('.') && word.substr(0, word.size() - 1).find('.') != std::string_view::npos)
    word.remove_suffix(1);
  if (word.size() < 3 || word.size() > 64 || word.find_first_of("/\\") != std::string_view::npos)
    return std::nullopt;
  const size_t dot = word.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == word.size()) return std::nullopt;
  if (!is_known_file_extension(text::ascii_lower(word.substr(dot + 1)))) return std::nullopt;
  if (!std::ranges::all_of(word.substr(0, dot), stem_character)) return std::nullopt;
  return std::string(word);
}

// A path an event lists that lies under one of the roots: absolute, with no "." or ".." step.
bool lies_under_roots(const std::string& path, const std::vector<std::string>& roots) {
  const fs::path p(path);
  if (!p.is_absolute() || p.lexically_normal().string() != path) return false;
  for (const auto& part : p)
    if (part == "." || part == "..") return false;
  return std::ranges::any_of(roots, [&path](const std::string& root) { return path.starts_with(root); });
}

}  // namespace

std::vector<std::string> carry_over_names(std::string_view core_request) {
  std::vector<std::string> names;
  for (std::string_view word : text::split_whitespace(core_request)) {
    std::optional<std::string> name = carry_over_name(word);
    if (!name || std::ranges::find(names, *name) != names.end()) continue;
    names.push_back(std::move(*name));
    if (names.size() == kCarryOverNames) break;
  }
  return names;
}

std::vector<std::string> carry_over_roots(const fs::path& private_temp_root) {
  return {(private_temp_root / "sivo-code-task-").string(), (private_temp_root / "sivo-artifacts").string() + "/"};
}

std::optional<fs::path> earlier_run_file(const json& events, std::string_view name,
                                         const std::vector<std::string>& roots) {
  if (!events.is_array()) return std::nullopt;
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    const json* payload = event->is_object() && event->contains("payload") ? &(*event)["payload"] : nullptr;
    if (!payload || !payload->is_object()) continue;
    const auto files = payload->find("files_changed");
    if (files == payload->end() || !files->is_array()) continue;
    for (const json& file : *files) {
      if (!file.is_string()) continue;
      const std::string& path = file.get_ref<const std::string&>();
      if (!lies_under_roots(path, roots) || !text::ascii_iequals(fs::path(path).filename().string(), name))
        continue;
      std::error_code ec;
      const fs::file_status status = fs::symlink_status(path, ec);
      if (ec || !fs::is_regular_file(status)) continue;
      const uintmax_t size = fs::file_size(path, ec);
      if (ec || size > kCarryOverMaxBytes) continue;
      return fs::path(path);
    }
  }
  return std::nullopt;
}

std::vector<std::string> seed_from_earlier_runs(db::Database& db, int64_t conversation_id,
                                                std::string_view core_request, const fs::path& build_dir,
                                                const std::vector<std::string>& roots) {
  std::vector<std::string> seeded;
  if (conversation_id < 1) return seeded;
  const std::vector<std::string> names = carry_over_names(core_request);
  if (names.empty()) return seeded;
  const Result<json> events = db::get_operator_events(db, conversation_id, std::nullopt);
  if (!events) return seeded;
  for (const std::string& name : names) {
    if (seeded.size() == kCarryOverFiles) break;
    const fs::path target = build_dir / name;
    std::error_code ec;
    // Something already there (a link too) is the folder's own: it is never replaced.
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    const std::optional<fs::path> source = earlier_run_file(*events, name, roots);
    if (!source) continue;
    fs::create_directories(build_dir, ec);
    if (ec) continue;
    if (!fs::copy_file(*source, target, fs::copy_options::none, ec) || ec) continue;
    log::out("[SandboxContinuity] seeded " + name + " from " + source->string() + " into " + build_dir.string());
    seeded.push_back(name);
  }
  return seeded;
}

}  // namespace sivo::operator_
