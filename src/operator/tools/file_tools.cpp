#include "operator/tools/file_tools.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/confined_path.h"
#include "core/line_anchor.h"
#include "core/text.h"
#include "operator/code_checks/auto_checks.h"
#include "operator/code_search/repo_map.h"
#include "operator/run/run_context.h"
#include "operator/text/request/aims.h"
#include "operator/text/small_text.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/edit_text.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

uint64_t whole_arg(const json& args, const char* key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer()) return 0;
  const auto v = it->get<int64_t>();
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

std::string lower_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return text::ascii_lower(ext);
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Text up to the last character boundary at or before `at`.
size_t boundary_after(std::string_view s, size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

size_t line_count(std::string_view s) {
  return s.empty() ? 0 : static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
}

}  // namespace

std::optional<std::string> read_whole(const fs::path& p, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::error_code ec;
    error = fs::exists(p, ec) ? "cannot open the file" : "No such file or directory";
    return std::nullopt;
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::optional<std::string> check_file_size_limit(const fs::path& p) {
  std::error_code ec;
  const auto status = fs::status(p, ec);
  if (ec || !fs::exists(status)) return std::nullopt;  // the read reports a missing file
  if (!fs::is_regular_file(status)) return "Path is not a regular file: " + p.string();
  const auto size = fs::file_size(p, ec);
  if (!ec && size > kMaxToolFileBytes)
    return "File too large: " + std::to_string(size) + " bytes (max " + std::to_string(kMaxToolFileBytes) + ")";
  return std::nullopt;
}

void record_written_file(const FileToolCall& call, const fs::path& path) {
  RunContext* run = call.run;
  if (run == nullptr) return;
  const std::string text = path.lexically_normal().generic_string();
  const auto written = run->written_files.snapshot();
  const bool first = std::find(written.begin(), written.end(), text) == written.end();
  if (first) {
    run->written_files.add(text);
    run->journal.add("done: wrote " + text);
  }
  if (call.written && *call.written) (*call.written)(*run, text, first);
}

std::string run_read_file(const FileToolCall& call) {
  const std::string raw = call_text_arg(call.args, "path");
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  const fs::path& path = *resolved;
  const std::string shown = raw;
  const std::string ext = lower_extension(path);
  const char* kind = nullptr;
  if (one_of(ext, {"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "ico"})) kind = "image/screenshot";
  if (one_of(ext, {"mp4", "pdf", "stl", "obj", "3mf", "fbx", "glb", "gltf", "blend", "zip", "7z", "tar", "gz", "xz",
                   "exe", "msi", "dmg", "pkg", "appimage", "deb", "rpm"})) {
    kind = "binary/non-text";
  }
  if (kind != nullptr) {
    return "read_file cannot read " + shown + ": it is " + kind +
           ", not text. describe_image can look at PNG, JPG, GIF, WEBP and BMP files; no tool here opens any "
           "other binary format, so use one that understands it rather than reading the bytes. Do not guess the "
           "contents.";
  }
  if (auto problem = check_file_size_limit(path)) return "Error reading " + shown + ": " + *problem;
  std::string error;
  const auto content = read_whole(path, error);
  if (!content) return "Error reading " + shown + ": " + error;
  const auto lines = text::split_lines(*content);
  const uint64_t offset = whole_arg(call.args, "offset");
  const uint64_t limit = whole_arg(call.args, "limit");
  if (offset > 0 || limit > 0) {
    const uint64_t start = offset > 0 ? offset : 1;
    const uint64_t count = limit > 0 ? limit : 400;
    const uint64_t total = lines.size();
    if (start - 1 >= total && !content->empty()) {
      return "[read_file " + shown + ": requested start line " + std::to_string(start) + " is past EOF (file has " +
             std::to_string(total) + " lines). Re-read within range or use search_content to locate a pattern.]";
    }
    const uint64_t end = std::min(total, start - 1 + count);
    std::string body;
    for (uint64_t i = start - 1; i < end; ++i) {
      if (!body.empty()) body += '\n';
      body += format_anchored_line(i, lines[i]);
    }
    std::string more;
    if (start - 1 + count < total) {
      more = " - " + std::to_string(total - end) + " more line(s) below; call read_file with offset=" +
             std::to_string(end + 1) + " to continue";
    }
    return "[read_file " + shown + ": lines " + std::to_string(start) + "-" + std::to_string(end) + " of " +
           std::to_string(total) + more + "]\n" + body;
  }
  std::string all;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) all += '\n';
    all += format_anchored_line(i, lines[i]);
  }
  if (all.size() <= 10000) return all;
  const std::string_view view = all;
  const std::string_view head = view.substr(0, utf8_boundary_before(view, 5000));
  const std::string_view tail = view.substr(boundary_after(view, view.size() - 2000));
  const size_t head_lines = line_count(head);
  const size_t tail_lines = line_count(tail);
  const size_t total = lines.size();
  const size_t hidden = total > head_lines + tail_lines ? total - head_lines - tail_lines : 0;
  return "[read_file " + shown + ": " + std::to_string(total) + " lines TOO LARGE to show in full - only the first " +
         std::to_string(head_lines) + " and last " + std::to_string(tail_lines) + " lines are shown; " +
         std::to_string(hidden) +
         " middle line(s) are HIDDEN. To see them, call read_file again with offset=<line> and limit=<n>, or use "
         "search_content to jump to a pattern.]\n\n" +
         std::string(head) + "\n\n[... " + std::to_string(hidden) +
         " hidden line(s) - use offset/limit or search_content ...]\n\n" + std::string(tail);
}

std::string run_list_files(const FileToolCall& call) {
  std::string raw = call_text_arg(call.args, "path");
  if (text::trim(raw).empty()) raw = ".";
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(*resolved, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    const bool folder = it->is_directory(kind_ec) && !it->is_symlink(kind_ec);
    names.push_back(it->path().filename().string() + (folder ? "/" : ""));
  }
  if (ec) return "Error listing " + raw + ": " + ec.message();
  if (names.empty()) return raw + ": (empty directory)";
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += '\n';
    out += name;
  }
  return out;
}

std::string run_count_lines(const FileToolCall& call) {
  const std::string raw = call_text_arg(call.args, "path");
  if (text::trim(raw).empty()) return "Error: path is required";
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  std::error_code ec;
  const auto status = fs::symlink_status(*resolved, ec);
  if (ec || !fs::exists(status)) return "Error: " + raw + " - " + (ec ? ec.message() : "No such file or directory");
  if (!fs::is_regular_file(status)) return "Error: " + raw + " is not a file";
  if (auto problem = check_file_size_limit(*resolved)) return "Error reading " + raw + ": " + *problem;
  std::string error;
  const auto content = read_whole(*resolved, error);
  if (!content) return "Error reading " + raw + ": " + error;
  const auto count = static_cast<size_t>(std::count(content->begin(), content->end(), '\n')) + 1;
  return raw + ": " + std::to_string(count) + " lines";
}

// True when the path as written names a symbolic link (resolution would follow it).
bool names_a_link(const FileToolScope& scope, std::string_view raw) {
  const std::string_view trimmed = text::trim(raw);
  if (trimmed.empty() || trimmed.starts_with('~')) return false;
  const fs::path written(trimmed);
  std::error_code ec;
  return fs::is_symlink(written.is_absolute() ? written : scope.root / written, ec);
}

// A whole-file rewrite may not drop what the file declared, unless the person asked for removals
// or for the whole file to be replaced.
static std::optional<std::string> declarations_dropped(const FileToolCall& call, const std::string& shown,
                                                std::string_view old_text, std::string_view new_text) {
  // A call inside a run reads the words the run cut once; a bare scope cuts its own request.
  const std::string asked = text::ascii_lower(call.run != nullptr ? call.run->bare_request
                                                                  : extract_core_request(call.scope.request));
  for (const std::string_view phrase : {"remove ", "delete ", "drop ", "eliminate ", "replace the whole file",
                                        "rewrite the whole file", "overwrite the file"}) {
    if (asked.find(phrase) != std::string::npos) return std::nullopt;
  }
  // Prose has no declarations: a line of a document that opens with "class" or "type" is a sentence.
  if (one_of(lower_extension(fs::path(shown)), {"md", "markdown", "txt", "rst", "adoc", "org", "log", "csv"})) {
    return std::nullopt;
  }
  const auto before = extract_declaration_anchors(old_text);
  if (before.empty()) return std::nullopt;
  const auto after = extract_declaration_anchors(new_text);
  std::string missing;
  for (const auto& name : before) {
    if (!std::binary_search(after.begin(), after.end(), name)) missing += (missing.empty() ? "" : ", ") + name;
  }
  if (missing.empty()) return std::nullopt;
  return "Error: refusing whole-file overwrite of existing file " + shown +
         " because it would remove pre-existing top-level/exported symbol(s): " + missing +
         ". Use edit_file, apply_patch, or a line/region edit that preserves unrelated declarations unless the task "
         "explicitly asks to remove them.";
}

std::string run_write_file(const FileToolCall& call) {
  const std::string raw = call_text_arg(call.args, "path");
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  if (names_a_link(call.scope, raw)) {
    return "Error: " + raw + " is a symbolic link; write_file writes real files only, never through a link";
  }
  const fs::path& path = *resolved;
  const std::string shown = path.string();
  const std::string content = call_text_arg(call.args, "content");
  if (text::trim(content).empty()) return "Error: refusing to write empty content";
  if (content.size() > kMaxToolFileBytes) {
    return "Error: refusing to write " + std::to_string(content.size()) + " bytes to " + shown +
           "; max per file is " + std::to_string(kMaxToolFileBytes) + " bytes";
  }
  std::string_view tail = content;
  while (!tail.empty() && (tail.back() == ' ' || tail.back() == '\n' || tail.back() == '\r' || tail.back() == '\t')) {
    tail.remove_suffix(1);
  }
  const std::string ext = lower_extension(path);
  const bool markup = one_of(ext, {"html", "htm", "xml", "svg", "xhtml", "vue", "svelte", "jsx", "tsx"});
  // A trailing "=" is a cut-off attribute only in markup; in code or text it is legitimate
  // (base64 padding, a shell assignment, a Markdown rule).
  if (tail.ends_with('\\') || tail.ends_with('<') || tail.ends_with("</") || (markup && tail.ends_with('='))) {
    return "Error: refusing write_file content that appears truncated at the end; regenerate the complete file "
           "content and retry.";
  }
  if (ext == "html" || ext == "htm") {
    const std::string lowered = text::ascii_lower(content);
    const std::string_view lead = text::trim(lowered);
    const bool prose = lead.starts_with('#') || lead.starts_with('*') || lead.starts_with('-') ||
                       lowered.find("## overview") != std::string::npos ||
                       lowered.find("## features") != std::string::npos ||
                       lowered.find("## installation") != std::string::npos ||
                       lowered.find("## testing") != std::string::npos ||
                       (lowered.find("<!doctype") == std::string::npos && lowered.find("<html") == std::string::npos);
    if (prose) {
      return "Error: refusing to write Markdown/prose into an .html file. Build the actual HTML document/app code "
             "with <!doctype html>, <html>, <head>, <body>, CSS, and JavaScript, then retry.";
    }
    if (lowered.find("</html>") == std::string::npos) {
      return "Error: refusing to mark an HTML document write as complete because it lacks a closing </html>; "
             "regenerate the full file and retry.";
    }
  }
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) {
    if (auto problem = check_file_size_limit(path)) return "Error reading existing " + shown + ": " + *problem;
    std::string error;
    if (const auto old = read_whole(path, error); old && !old->empty() && content.size() * 10 < old->size()) {
      return "Error: new content (" + std::to_string(content.size()) + " bytes) is less than 10% of existing file (" +
             std::to_string(old->size()) + " bytes). This looks like an accidental truncation. Use edit_file for "
             "partial changes.";
    } else if (old) {
      if (auto refused = declarations_dropped(call, shown, *old, content)) return *refused;
      if (auto refused = check_edit_syntax_regression(shown, *old, content)) return *refused;
    }
  }
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return "Error: could not create parent directory for " + shown + ": " + ec.message();
  }
  // A new file beside the target, then a rename over it: a symbolic link at the target is
  // replaced, never followed, and readers never see half a file.
  if (auto written = write_confined_file(path.parent_path(), path.filename().string(), content); !written) {
    return "Error writing " + shown + ": " + written.error().message;
  }
  record_written_file(call, path);
  std::string verified;
  const auto size = fs::file_size(path, ec);
  if (ec) {
    verified = " [WARNING: could not verify after write: " + ec.message() + "]";
  } else if (size == content.size()) {
    verified = " [verified on disk: " + std::to_string(size) + " bytes]";
  } else {
    verified = " [WARNING: on-disk size " + std::to_string(size) + " differs from written " +
               std::to_string(content.size()) + "]";
  }
  // The file is checked at once by the check that knows its language, so the model reads the
  // error and its line before it writes the next file.
  std::string check_note;
  if (call.code_checks != nullptr) {
    if (auto outcome = code_checks::run_auto_code_checks(*call.code_checks, path)) {
      check_note = code_checks::write_check_suffix(*outcome);
    }
  }
  std::string doc_note;
  if (call.run != nullptr && one_of(ext, {"md", "txt", "rst", "adoc"}) && content.size() >= 400) {
    const uint32_t count = call.run->repeat_counts.bump("doc-rewrite:" + shown);
    if (count >= 2) {
      doc_note = " [DOC-DONE: this document has now been written " + std::to_string(count) + " times and holds " +
                 std::to_string(content.size()) +
                 " bytes of substantial content. There is no further automated check for documents - call "
                 "task_complete NOW unless the task explicitly names a section that is still missing. Do NOT "
                 "rewrite this file again.]";
    }
  }
  return "OK - wrote " + std::to_string(content.size()) + " bytes to " + shown + verified + check_note +
         doc_note;
}

std::string run_delete_file(const FileToolCall& call) {
  const std::string raw = call_text_arg(call.args, "path");
  if (text::trim(raw).empty()) return "Error: path is required";
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  const fs::path& path = *resolved;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return "Error: " + raw + " - " + (ec ? ec.message() : "No such file or directory");
  if (fs::is_directory(status)) {
    return "Error: " + raw + " is a directory. Use bash `rm -rf` if you really mean to delete a tree.";
  }
  if (!fs::remove(path, ec) || ec) return "Error deleting " + raw + ": " + (ec ? ec.message() : "not removed");
  record_written_file(call, path);
  return "OK - deleted " + raw;
}

}  // namespace sivo::operator_
