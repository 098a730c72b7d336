#include "operator/execute/edit_arguments.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <system_error>

#include "core/hash.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/edit_text.h"
#include "tools/tool_result_text.h"

namespace sivo::operator_::execute {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

int64_t mtime_seconds(const fs::path& path) {
  std::error_code ec;
  const auto when = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto since = std::chrono::file_clock::to_sys(when).time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? secs : 0;
}

// The whole file, or the reason it cannot be read (a folder cannot).
struct Read {
  std::optional<std::string> content;
  std::string error;
};
Read read_file(const fs::path& path) {
  if (std::optional<std::string> content = read_whole_file(path)) return {std::move(content), {}};
  std::error_code ec;
  return {std::nullopt,
          fs::is_directory(path, ec) ? "Is a directory" : "No such file or it cannot be opened"};
}

bool is_anchor_edit(std::string_view tool, const json& args) {
  if (tool != "edit_file") return false;
  for (const char* key : {"register_module", "insert_after", "insert_before", "anchor_start"})
    if (!call_text_arg(args, key).empty()) return true;
  return false;
}

std::string first_lines(std::string_view content, size_t n) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i < n && start <= content.size(); ++i) {
    const size_t end = content.find('\n', start);
    const std::string_view line = content.substr(start, end == std::string_view::npos ? end : end - start);
    out += (i ? "\n" : "") + std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

bool is_content_write_tool(std::string_view tool) {
  static constexpr std::array<std::string_view, 8> kTools = {
      "write_file", "edit_file",     "str_replace",       "apply_patch",
      "multi_edit", "replace_lines", "insert_after_line", "delete_lines"};
  return std::ranges::find(kTools, tool) != kTools.end();
}

void record_file_read(EditArgumentRecord& record, const fs::path& path) {
  record.read_times[path.string()] = mtime_seconds(path);
}

std::string module_anchor_note(std::string_view content) {
  const std::vector<std::string> lines = module_anchor_lines(content);
  if (lines.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n- " : "") + lines[i];
  return "\n\nFor Rust module registration in this file, use one of these EXACT anchor lines with edit_file "
         "insert_after/insert_before (or register_module):\n- " +
         joined;
}

std::string failed_edit_key(std::string_view tool, const json& args) {
  // The library keeps object keys sorted, so the compact text is the sorted form.
  return fmt::format("{}:{}", tool, args.dump());
}

namespace {

// The file's text as an edit about to be made will meet it, now recorded as read by the run;
// nothing when it does not read.
std::optional<std::string> read_for_edit(EditArgumentRecord& record, const fs::path& path) {
  Read now = read_file(path);
  if (!now.content) return std::nullopt;
  record_file_read(record, path);
  return std::move(now.content);
}

}  // namespace

std::optional<std::string> screen_edit_arguments(EditArgumentRecord& record, std::string_view tool,
                                                 const json& args, const std::optional<fs::path>& path,
                                                 bool code_task) {
  if (!is_content_write_tool(tool) || !path) return std::nullopt;
  const std::string key = path->string();
  // A file the run never saw is read for it first, so the edit is made against its real text; a
  // new file is the tool's to make.
  std::error_code ec;
  if (!is_anchor_edit(tool, args) && !record.read_times.contains(key) && fs::exists(*path, ec)) {
    if (const std::optional<std::string> content = read_for_edit(record, *path))
      return fmt::format(
          "[auto-read] BLOCKED: '{}' not yet read. System auto-read it for you. Current "
          "content:\n---\n{}{}\n---{}"
          "\nNow retry {} against this exact content (copy any old_string VERBATIM from it), or use "
          "register_module/insert_after for Rust module registration.",
          key, text::utf8_prefix_chars(*content, 5000),
          content->size() >= 5001 ? "\n...(truncated — call read_file for full content)" : "",
          code_task ? module_anchor_note(*content) : "", tool);
    if (tool != "write_file")
      return fmt::format("[{}] ERROR: '{}' does not exist. Use write_file to create it.", tool, key);
  }
  // A file the run saw that changed on disk since: shown again, so the edit is made against it.
  if (!is_anchor_edit(tool, args))
    if (auto seen = record.read_times.find(key);
        seen != record.read_times.end() && seen->second != mtime_seconds(*path)) {
      if (const std::optional<std::string> content = read_for_edit(record, *path))
        return fmt::format(
            "[auto-reread] '{}' was modified since last read. Updated content:\n---\n{}\n---{}\nRetry "
            "edit_file "
            "with old_string from this current content, or use register_module/insert_after for Rust module "
            "registration.",
            key, text::utf8_prefix_chars(*content, 3000), code_task ? module_anchor_note(*content) : "");
    }
  if (!code_task) return std::nullopt;
  // The same content written again over a file this run already wrote.
  if (tool == "write_file" && record.written.contains(key)) {
    const Read now = read_file(*path);
    if (now.content && args.is_object() && args.contains("content") && args["content"].is_string() &&
        *now.content == args["content"].get_ref<const std::string&>())
      return fmt::format(
          "[state-correction] {} already exists on disk ({} bytes) and matches the content you are trying to "
          "write again. Do NOT create it again. Continue with the next step: register/import it, run cargo "
          "verification, or edit it only if verification showed a real error.",
          key, now.content->size());
  }
  // The same failed edit sent again: the file's real state instead.
  if ((tool == "edit_file" || tool == "str_replace") &&
      record.failed_edits.contains(failed_edit_key(tool, args))) {
    const std::string old_text = call_text_arg(args, "old_string");
    const std::string new_text = call_text_arg(args, "new_string");
    const Read now = read_file(*path);
    const std::string state =
        now.content
            ? fmt::format(
                  "file exists: yes; bytes: {}; contains old_string: {}; contains new_string: "
                  "{}; head:\n{}{}",
                  now.content->size(), !old_text.empty() && now.content->find(old_text) != std::string::npos,
                  !new_text.empty() && now.content->find(new_text) != std::string::npos,
                  first_lines(*now.content, 40), module_anchor_note(*now.content))
            : fmt::format("file exists/readable: no ({})", now.error);
    return fmt::format(
        "[state-correction] This exact {} call already failed. Do NOT repeat the same failed edit. Real "
        "current "
        "state for {}:\n{}\nUse read_file to copy the exact current text, or use edit_file with "
        "insert_after/insert_before and a short unique anchor for module registration.",
        tool, key, state);
  }
  return std::nullopt;
}

bool record_edit_outcome(EditArgumentRecord& record, std::string_view tool, const json& args,
                         const std::optional<fs::path>& path, std::string_view result, bool changed,
                         bool grew, bool code_task) {
  const bool failed = tools::tool_output_signals_failure(result);
  bool progressed = false;
  if (path && tool == "read_file" && !failed) {
    if (const Read now = read_file(*path); now.content)
      record.hashes[path->string()] = hash::fnv1a64(*now.content);
    record_file_read(record, *path);
  }
  if (path && changed) {
    const std::string key = path->string();
    if (const Read now = read_file(*path); now.content) {
      const uint64_t h = hash::fnv1a64(*now.content);
      if (auto before = record.hashes.find(key); before != record.hashes.end() && before->second != h)
        progressed = true;
      record.hashes[key] = h;
    }
    record_file_read(record, *path);
  }
  if (code_task && (tool == "edit_file" || tool == "str_replace")) {
    const std::string key = failed_edit_key(tool, args);
    if (failed)
      ++record.failed_edits[key];
    else
      record.failed_edits.erase(key);
  }
  if (code_task && path && (grew || changed)) record.written.insert(path->string());
  return progressed;
}

}  // namespace sivo::operator_::execute
