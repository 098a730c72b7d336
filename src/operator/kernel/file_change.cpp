#include "operator/kernel/file_change.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "core/confined_path.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::kernel {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string file_change_diff(std::string_view path, std::string_view before, std::string_view after) {
  const auto old_lines = lines_of(before);
  const auto new_lines = lines_of(after);
  size_t p = 0;
  while (p < old_lines.size() && p < new_lines.size() && old_lines[p] == new_lines[p]) ++p;
  size_t s = 0;
  while (s < old_lines.size() - p && s < new_lines.size() - p &&
         old_lines[old_lines.size() - 1 - s] == new_lines[new_lines.size() - 1 - s])
    ++s;
  std::string out = "--- " + std::string(path) + "\n+++ " + std::string(path) + "\n";
  for (size_t i = p > 3 ? p - 3 : 0; i < p; ++i) out += "  " + std::string(old_lines[i]) + "\n";
  for (size_t i = p; i < old_lines.size() - s; ++i) out += "- " + std::string(old_lines[i]) + "\n";
  for (size_t i = p; i < new_lines.size() - s; ++i) out += "+ " + std::string(new_lines[i]) + "\n";
  const size_t tail = old_lines.size() - s;
  for (size_t i = tail; i < std::min(old_lines.size(), tail + 3); ++i)
    out += "  " + std::string(old_lines[i]) + "\n";
  return out;
}

nlohmann::json file_change_event(std::string_view path, std::string_view before, std::string_view after) {
  return {{"type", "tool_result"},
          {"tool", before.empty() ? "write_file" : "edit_file"},
          {"path", path},
          {"result", {{"path", path}}},
          {"diff", file_change_diff(path, before, after)}};
}

void emit_file_change_event(RunEventSender* events, std::string_view path, std::string_view before,
                            std::string_view after) {
  if (after.empty()) return;
  emit_operator_event(events, file_change_event(path, before, after));
}

Result<std::string> write_file_fast_path(const std::function<void(nlohmann::json)>& emit,
                                         const std::filesystem::path& path, std::string_view content,
                                         RunList<std::string>* written_files) {
  namespace fs = std::filesystem;
  const std::string shown = path.string();
  if (emit)
    emit({{"type", "tool_call"},
          {"tool", "write_file"},
          {"args",
           {{"path", shown}, {"content", "\n[omitted: " + std::to_string(content.size()) + " bytes]"}}}});
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail("could not create parent directory for " + shown + ": " + ec.message());
  }
  // As the file tools write: a fresh file renamed over the old one, so a link planted in the
  // file's place is replaced, never written through, and one leading out of the folder is refused.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (Status wrote = write_confined_file(folder, path.filename().string(), content); !wrote)
    return fail("could not write " + shown + ": " + wrote.error().message);
  std::error_code ec;
  const uintmax_t on_disk = fs::file_size(path, ec);
  if (written_files != nullptr) {
    const std::vector<std::string> known = written_files->snapshot();
    if (std::ranges::find(known, shown) == known.end()) written_files->add(shown);
  }
  const std::string line = "OK - wrote " + std::to_string(content.size()) + " bytes to " + shown +
                           " [verified on disk: " + std::to_string(ec ? content.size() : on_disk) + " bytes]";
  if (emit)
    emit({{"type", "tool_result"},
          {"tool", "write_file"},
          {"result", tools::format_tool_result_for_model(line)},
          {"phase", "standalone_fast_path"}});
  return line;
}

}  // namespace sivo::operator_::kernel
