#include "operator/builder/model_loop_tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>

#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"
#include "core/whole_file.h"
#include "operator/builder/vision_review.h"
#include "operator/kernel/file_change.h"
#include "operator/tools/artifact_paths.h"
#include "operator/tools/edit_text.h"
#include "operator/tools/media_tools.h"
#include "operator/verify/completion_checks.h"
#include "operator/verify/gate_texts.h"
#include "providers/msg_sanitize.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPhase = "model_directed_build_loop";
// A read's numbered view is kept under the size of one tool result in the loop's history.
constexpr size_t kReadViewLimit = 5600;

std::string text_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return {};
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> optional_text_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// A non-negative JSON integer argument; none when absent or of another kind.
std::optional<uint64_t> line_arg(const json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(sep)) + p;
  return out;
}

// The run's read says the request makes a page or a game whose controls change it (or a live 3D one).
bool request_expects_interaction(const RequestRead& read) {
  return (read.makes == "web_page" || read.makes == "game") &&
         (read.interactive == Tristate::yes || read.real_time_3d == Tristate::yes);
}

void emit(const BuildToolContext& ctx, json event) { emit_operator_event(ctx.run.get(), std::move(event)); }

void emit_result(const BuildToolContext& ctx, std::string_view tool, std::string_view result) {
  emit(ctx, {{"type", "tool_result"},
             {"tool", tool},
             {"result", providers::truncate_feedback_middle(result, 1000)},
             {"phase", kPhase}});
}

void remember_written(const BuildToolContext& ctx, const fs::path& full) {
  if (ctx.written == nullptr) return;
  const std::string p = full.string();
  if (std::find(ctx.written->begin(), ctx.written->end(), p) == ctx.written->end()) ctx.written->push_back(p);
}

// The asset a placed image or video answer names on its "file: " line joins the build's written
// files when it is on disk inside the artifact folder.
void remember_media_asset(const BuildToolContext& ctx, std::string_view answer) {
  const size_t at = answer.find("\nfile: ");
  if (at == std::string_view::npos) return;
  const size_t start = at + 7;
  const std::string_view line = answer.substr(start, answer.find('\n', start) - start);
  const fs::path file(text::trim(line));
  std::error_code ec;
  if (fs::is_regular_file(file, ec) && path_within_folder(artifact_folder_of(ctx.entry), file))
    remember_written(ctx, file);
}

// Every file a media call delivered joins the build's files: the placed asset its answer names,
// and a file the tool reported at another path (a failed placement names only the expected one),
// which the executor added to the run's written files after the first `known`.
void remember_media_files(const BuildToolContext& ctx, size_t known, std::string_view answer) {
  if (answer.starts_with("OK:")) remember_media_asset(ctx, answer);
  if (!ctx.run || ctx.written == nullptr) return;
  const std::vector<std::string> all = ctx.run->written_files.snapshot();
  for (size_t i = known; i < all.size(); ++i) {
    const fs::path file = fs::path(all[i]).lexically_normal();
    if (std::ranges::none_of(*ctx.written,
                             [&file](const std::string& w) { return fs::path(w).lexically_normal() == file; }))
      ctx.written->push_back(all[i]);
  }
}

// The file's current text, or none when it does not exist or cannot be read.
std::optional<std::string> current_text(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return read_whole_file(p);
}

// The new text written through the operator's executor and confirmed on disk; the error text
// (beginning "ERROR: ") when the executor refused or the file does not hold the text afterwards.
boost::asio::awaitable<std::optional<std::string>> write_through_executor(const BuildToolContext& ctx,
                                                                          const ResolvedArtifactPath& target,
                                                                          std::string_view before,
                                                                          const std::string& after) {
  if (ctx.tools == nullptr) co_return "ERROR: could not write " + target.relative + ": no tool executor";
  auto writing = ctx.tools->execute_tool(
      ctx.run, "write_file", json{{"path", absolute_path_of(target.full).string()}, {"content", after}});
  const std::string answer = co_await std::move(writing);
  const std::optional<std::string> on_disk = current_text(target.full);
  if (!on_disk || *on_disk != after)
    co_return "ERROR: could not write " + target.relative + ": " + std::string(text::trim(answer));
  remember_written(ctx, target.full);
  kernel::emit_file_change_event(ctx.run ? ctx.run->events.get() : nullptr, target.full.string(), before,
                                 after);
  co_return std::nullopt;
}

// The checks a complete file passes before it is written; the refusal when it fails one.
std::optional<std::string> content_refusal(const ResolvedArtifactPath& target, const std::string& content) {
  const std::string& path = target.relative;
  if (content.size() > kBuildLoopFileCap)
    return fmt::format("ERROR: refusing {} byte {}; cap is {} bytes. Make a compact artifact file.",
                       content.size(), path, kBuildLoopFileCap);
  if (content.find("<tool_call>") != std::string::npos)
    return "ERROR: content contains tool-call text instead of raw file content.";
  const std::string lower = text::ascii_lower(path);
  if (is_html_path(path)) {
    if (text::trim(content).size() < 512)
      return "ERROR: complete " + path + " is too small/incomplete; write a real finished page.";
    if (html_looks_truncated(content))
      return "ERROR: " + path + " is truncated; it must include closing </script> and </html>.";
    if (auto syntax = first_inline_script_syntax_error(content))
      return "ERROR: inline JavaScript syntax check failed before writing " + path + ": " + *syntax;
  } else if (lower.ends_with(".json")) {
    if (auto parsed = parse_json(content); !parsed)
      return "ERROR: JSON syntax check failed before writing " + path + ": " + parsed.error().message;
  } else if (lower.ends_with(".svg")) {
    if (text::ascii_lower(content).find("<svg") == std::string::npos)
      return "ERROR: SVG file " + path + " must contain an <svg> element.";
  }
  return std::nullopt;
}

Result<ResolvedArtifactPath> resolve_inside(const BuildToolContext& ctx, const json& args) {
  auto resolved = resolve_artifact_path(ctx.entry, optional_text_arg(args, "path"));
  if (!resolved) return resolved;
  if (!path_within_folder(resolved->artifact_folder, resolved->full.parent_path()))
    return fail("ERROR: invalid file path; resolved path escapes the artifact folder.");
  return resolved;
}

boost::asio::awaitable<std::string> write_file_tool(const BuildToolContext& ctx, const json& args) {
  const std::string content = text_arg(args, "content");
  if (blank(content))
    co_return "ERROR: write_file received EMPTY 'content' (the file text was dropped, usually while parsing a "
              "large tool call). Do NOT retry the same way. Either: (1) resend write_file with BOTH a non-empty "
              "'path' and the COMPLETE file text in 'content'; or (2) for a small change to an existing file, "
              "use str_replace with a short unique old_string instead of rewriting the whole file.";
  auto resolved = resolve_artifact_path(ctx.entry, optional_text_arg(args, "path"));
  if (!resolved) co_return resolved.error().message;
  if (auto refused = content_refusal(*resolved, content)) {
    emit_result(ctx, "write_file", *refused);
    co_return *refused;
  }
  std::error_code ec;
  fs::create_directories(resolved->full.parent_path(), ec);
  if (ec) co_return "ERROR: could not create target directory: " + ec.message();
  if (!path_within_folder(resolved->artifact_folder, resolved->full.parent_path()))
    co_return "ERROR: invalid file path; resolved path escapes the artifact folder.";
  const std::string before = current_text(resolved->full).value_or("");
  if (!blank(before)) {
    if (auto refused = refuse_shrinking_rewrite(resolved->relative, before.size(), content.size()))
      co_return *refused;
    if (auto refused = check_edit_syntax_regression(resolved->relative, before, content)) co_return *refused;
  }
  auto writing = write_through_executor(ctx, *resolved, before, content);
  if (std::optional<std::string> failed = co_await std::move(writing)) {
    emit_result(ctx, "write_file", *failed);
    co_return *failed;
  }
  const std::string ok = fmt::format(
      "OK: wrote complete {} ({} bytes). Next use run_and_verify when the entry page and any siblings are "
      "ready.",
      resolved->relative, content.size());
  emit_result(ctx, "write_file", ok);
  co_return ok;
}

std::string binary_kind(std::string_view b) {
  auto starts = [&b](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (starts(std::string_view("SQLite format 3\0", 16))) return "SQLite 3 database";
  if (starts("\x89PNG")) return "PNG image";
  if (starts("%PDF")) return "PDF";
  if (starts("PK\x03\x04")) return "ZIP archive (or docx/xlsx/jar)";
  if (starts("\x1f\x8b")) return "gzip";
  if (starts("\x7f"
             "ELF"))
    return "ELF executable";
  if (starts("MZ")) return "Windows executable";
  if (starts("\xff\xd8\xff")) return "JPEG image";
  return "binary data";
}

std::string binary_view(const std::string& relative, std::string_view bytes) {
  std::string out = fmt::format(
      "BINARY: {} is {} bytes of {}; it is not text, so read_file shows it the way a hex viewer "
      "would.\nFirst "
      "bytes:\n",
      relative, bytes.size(), binary_kind(bytes));
  const size_t shown = std::min<size_t>(bytes.size(), 256);
  for (size_t row = 0; row < shown; row += 16) {
    std::string hex, chars;
    for (size_t i = row; i < std::min(shown, row + 16); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      if (!hex.empty()) hex += ' ';
      hex += fmt::format("{:02x}", c);
      chars += (c >= 0x20 && c <= 0x7e) ? static_cast<char>(c) : '.';
    }
    out += fmt::format("{:08x}  {:<48}  {}\n", row, hex, chars);
  }
  std::vector<std::string> runs;
  std::string run;
  for (size_t i = 0; i <= bytes.size() && runs.size() < 40; ++i) {
    const bool printable = i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x7e;
    if (printable) {
      run += bytes[i];
      continue;
    }
    if (run.size() >= 4) runs.push_back(run.substr(0, 120));
    run.clear();
  }
  if (!runs.empty()) {
    out += "Printable strings:\n";
    for (const auto& r : runs) out += "  " + r + "\n";
  }
  out +=
      "Work on the bytes with a program (Python's sqlite3 / struct / zipfile) via bash, not by reading them "
      "as "
      "text.";
  return out;
}

// The read's text; `announced` is false for a path that was refused before anything was read.
std::string read_file_tool(const BuildToolContext& ctx, const json& args, bool& announced) {
  auto resolved = resolve_inside(ctx, args);
  announced = resolved.has_value();
  if (!resolved) return resolved.error().message;
  const std::string& path = resolved->relative;
  std::error_code ec;
  if (!fs::exists(resolved->full, ec)) {
    return "NOT_CREATED_YET: " + path +
           " does not exist yet — this is a NEW file, which is expected for a create task. Call write_file "
           "with the full first draft; do not read it again.";
  }
  const std::optional<std::string> bytes = read_whole_file(resolved->full);
  if (!bytes) return "ERROR: could not read " + path + ": " + std::generic_category().message(errno) + ".";
  if (!text::is_valid_utf8(*bytes)) return binary_view(path, *bytes);
  if (bytes->size() > kBuildLoopFileCap)
    return fmt::format(
        "ERROR: {} is {} bytes, above the read/tool-loop cap of {} bytes. Use str_replace to "
        "compact it.",
        path, bytes->size(), kBuildLoopFileCap);
  if (blank(*bytes))
    return "NOT_WRITTEN_YET: " + path +
           " exists but is empty. Call write_file with the full first draft; do not read it again.";
  const uint64_t first = line_arg(args, "first_line").value_or(1);
  const uint64_t last = line_arg(args, "last_line").value_or(0);
  return fmt::format("OK: current {} ({} bytes, copy old_string without line numbers):\n", path,
                     bytes->size()) +
         numbered_lines_view(*bytes, first, last, kReadViewLimit);
}

boost::asio::awaitable<std::string> str_replace_tool(const BuildToolContext& ctx, const json& args) {
  auto resolved = resolve_inside(ctx, args);
  if (!resolved) co_return resolved.error().message;
  const std::string& path = resolved->relative;
  const std::optional<std::string> before = current_text(resolved->full);
  if (!before) {
    const std::string r = "ERROR: could not read " + path +
                          " before str_replace: the file does not exist. Use "
                          "write_file first.";
    emit_result(ctx, "str_replace", r);
    co_return r;
  }
  std::string result;
  StrReplaceOutcome applied =
      apply_str_replace(*before, text_arg(args, "old_string"), text_arg(args, "new_string"), path);
  if (!applied.text) {
    result = applied.error;
  } else if (applied.text->size() > kBuildLoopFileCap) {
    result = fmt::format("ERROR: str_replace would make {} {} bytes; cap is {} bytes.", path,
                         applied.text->size(), kBuildLoopFileCap);
  } else if (auto syntax =
                 is_html_path(path) ? first_inline_script_syntax_error(*applied.text) : std::nullopt) {
    result = "ERROR: str_replace rejected because the result breaks inline JavaScript syntax: " + *syntax +
             ". Re-read and fix that exact edit.";
  } else {
    auto writing = write_through_executor(ctx, *resolved, *before, *applied.text);
    if (std::optional<std::string> failed = co_await std::move(writing))
      result = *failed;
    else
      result = fmt::format(
          "OK: str_replace applied to {} with {} match ({} -> {} bytes). Next use run_and_verify.", path,
          applied.match_kind, before->size(), applied.text->size());
  }
  emit_result(ctx, "str_replace", result);
  co_return result;
}

boost::asio::awaitable<std::string> line_edit_tool(const BuildToolContext& ctx, const std::string& tool,
                                                   const json& args) {
  const std::string op = tool == "replace_lines"       ? "replace"
                         : tool == "insert_after_line" ? "insert_after"
                                                       : "delete";
  auto resolved = resolve_inside(ctx, args);
  if (!resolved) co_return resolved.error().message;
  const std::string& path = resolved->relative;
  const bool has_first = args.is_object() && args.contains("first_line");
  const uint64_t first = line_arg(args, has_first ? "first_line" : "line").value_or(0);
  const uint64_t last = line_arg(args, "last_line").value_or(first);
  const std::string content = text_arg(args, "content");
  if (op != "delete" && blank(content))
    co_return "ERROR: " + tool + " needs non-empty 'content'. To remove lines use delete_lines.";
  std::string result;
  const std::optional<std::string> before = current_text(resolved->full);
  if (!before) {
    result = "ERROR: could not read " + path + " before " + tool +
             ": the file does not exist. Use write_file first.";
    emit_result(ctx, tool, result);
    co_return result;
  }
  EditOutcome edited = apply_line_edit(*before, op, first, last, content);
  if (!edited.text) {
    result = edited.error;
  } else if (edited.text->size() > kBuildLoopFileCap) {
    result = fmt::format("ERROR: {} would make {} {} bytes; cap is {} bytes.", tool, path,
                         edited.text->size(), kBuildLoopFileCap);
  } else if (auto shrink = refuse_shrinking_rewrite(path, before->size(), edited.text->size())) {
    result = *shrink;
  } else if (auto syntax =
                 is_html_path(path) ? first_inline_script_syntax_error(*edited.text) : std::nullopt) {
    result =
        "ERROR: " + tool + " rejected because the result breaks inline JavaScript syntax: " + *syntax +
        ". Re-read the region (line numbers may differ from your last view) and try again with corrected "
        "lines.";
  } else {
    auto writing = write_through_executor(ctx, *resolved, *before, *edited.text);
    if (std::optional<std::string> failed = co_await std::move(writing))
      result = *failed;
    else
      result = fmt::format(
          "OK: {} lines {}..{} in {} ({} -> {} bytes). Line numbers have SHIFTED - re-read the region before "
          "another line edit. Next use run_and_verify when done editing.",
          op, first, last, path, before->size(), edited.text->size());
  }
  emit_result(ctx, tool, result);
  co_return result;
}

constexpr std::array<std::string_view, 24> kDecorativeExtensions{
    ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".svg", ".ico",  ".avif",  ".mp3", ".ogg", ".wav",
    ".m4a", ".aac", ".flac", ".mp4", ".webm", ".mov", ".m4v", ".woff", ".woff2", ".ttf", ".otf", ".eot"};

bool decorative(std::string_view ref) {
  const std::string lower = text::ascii_lower(verify::clean_asset_reference(ref));
  return std::ranges::any_of(kDecorativeExtensions, [&](std::string_view e) { return lower.ends_with(e); });
}

bool has_control_marker(std::string_view page) {
  const std::string lower = text::ascii_lower(page);
  static constexpr std::array<std::string_view, 17> kMarkers{
      "<button",           "<input",         "<select",
      "<textarea",         "<form",          "onclick=",
      "onchange=",         "onsubmit=",      "addeventlistener(",
      ".addeventlistener", "tabindex=",      "window.__sivoactions",
      "__sivoselftest",    "__sivocontract", "role=\"button\"",
      "role='button'",     "href=\"#"};
  return std::ranges::any_of(kMarkers,
                             [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

bool has_behaviour_hooks(std::string_view page) {
  const std::string lower = text::ascii_lower(page);
  return lower.find("__sivostate") != std::string::npos || lower.find("__sivoactions") != std::string::npos ||
         lower.find("__sivoselftest") != std::string::npos ||
         lower.find("__sivocontract") != std::string::npos;
}

// The line a failure names: "line 42" in any case, or ":42:" as in a file position.
std::optional<uint64_t> line_named_in(std::string_view failure) {
  const std::string lower = text::ascii_lower(failure);
  auto digits_at = [&lower](size_t at) -> std::optional<uint64_t> {
    size_t end = at;
    while (end < lower.size() && is_digit(lower[end])) ++end;
    if (end == at || end - at > 9) return std::nullopt;
    return std::stoull(lower.substr(at, end - at));
  };
  for (size_t at = lower.find("line "); at != std::string::npos; at = lower.find("line ", at + 1))
    if (auto n = digits_at(at + 5); n && *n > 0) return n;
  for (size_t at = lower.find(':'); at != std::string::npos; at = lower.find(':', at + 1)) {
    if (auto n = digits_at(at + 1); n && *n > 0) {
      size_t end = at + 1;
      while (end < lower.size() && is_digit(lower[end])) ++end;
      if (end < lower.size() && lower[end] == ':') return n;
    }
  }
  return std::nullopt;
}

std::string failure_text(const BuildToolContext& ctx, const std::string& m) {
  static constexpr std::array<std::string_view, 4> kPrefixes{
      "strict gameplay verification failed: ", "behavior/play verification failed: ",
      "interaction verification failed: ", "browser render verification failed: "};
  std::string cleaned;
  for (std::string_view p : kPrefixes)
    if (m.starts_with(p)) {
      cleaned = std::string(p) + first_failure_clause(std::string_view(m).substr(p.size()));
      break;
    }
  if (cleaned.empty()) cleaned = first_failure_clause(m);
  std::string out =
      "FAIL: run_and_verify criterion failed: " + providers::truncate_feedback_middle(cleaned, 4000);
  if (auto n = line_named_in(cleaned)) {
    const std::string page = read_whole_file(ctx.entry).value_or("");
    const std::vector<std::string_view> lines = split_at_every_newline(page);
    std::string around;
    for (uint64_t i = *n > 5 ? *n - 5 : 1; i <= *n + 5 && i <= lines.size(); ++i)
      around += (around.empty() ? "" : "\n") + std::to_string(i) + ": " + std::string(lines[i - 1]);
    if (!blank(around)) out += "\nRelevant lines:\n" + around;
  }
  return out;
}

}  // namespace

std::string numbered_lines_view(std::string_view text, uint64_t first, uint64_t last, size_t limit) {
  std::vector<std::string_view> lines = split_at_every_newline(text);
  if (!lines.empty() && lines.back().empty() && lines.size() > 1) lines.pop_back();
  const uint64_t total = lines.size();
  first = std::clamp<uint64_t>(first == 0 ? 1 : first, 1, total);
  last = last == 0 || last > total ? total : std::max(last, first);
  std::string out;
  uint64_t shown = first - 1;
  for (uint64_t i = first; i <= last; ++i) {
    std::string_view line = lines[i - 1];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string row = fmt::format("{:>4}: {}", i, line);
    if (out.size() + row.size() + 1 > limit && shown >= first) break;
    if (!out.empty()) out += '\n';
    out += row;
    shown = i;
  }
  if (shown < last)
    out += fmt::format("\n[lines {}-{} of {} shown; call read_file with first_line={} to read on]", first,
                       shown, total, shown + 1);
  return out;
}

std::string first_failure_clause(std::string_view failure) {
  std::string_view part = failure;
  if (size_t at = part.find(" ; "); at != std::string_view::npos) part = part.substr(0, at);
  part = text::trim(part);
  if (size_t at = part.find("; profile("); at != std::string_view::npos)
    part = text::trim(part.substr(0, at));
  while (!part.empty() && part.back() == ';') part.remove_suffix(1);
  part = text::trim(part);
  return part.empty() ? std::string(text::trim(failure)) : std::string(part);
}

std::vector<std::string> missing_local_references(std::string_view page, const fs::path& page_path) {
  std::vector<std::string> missing;
  const fs::path folder = page_path.parent_path();
  for (const std::string& ref : verify::attribute_and_css_references(page)) {
    const std::string cleaned = verify::clean_asset_reference(ref);
    const std::string lower = text::ascii_lower(cleaned);
    if (cleaned.empty() || lower.find("://") != std::string::npos || lower.starts_with("//") ||
        lower.starts_with("data:") || lower.starts_with("blob:") || lower.starts_with("mailto:") ||
        lower.starts_with("tel:") || lower.starts_with("javascript:") || lower.starts_with('#') ||
        lower.starts_with('/') || lower.find("${") != std::string::npos ||
        lower.find('+') != std::string::npos)
      continue;
    std::error_code ec;
    if (!fs::exists(folder / cleaned, ec) && std::find(missing.begin(), missing.end(), ref) == missing.end())
      missing.push_back(ref);
  }
  return missing;
}

boost::asio::awaitable<std::string> run_and_verify(const BuildToolContext& ctx) {
  const std::string page = read_whole_file(ctx.entry).value_or("");
  std::vector<std::string> required, optional;
  for (const auto& ref : missing_local_references(page, ctx.entry))
    (decorative(ref) ? optional : required).push_back(ref);
  std::vector<std::string> notes;
  if (!required.empty())
    co_return failure_text(ctx, "local asset reference missing or 404: " + joined(required, ", "));
  if (!optional.empty()) {
    const std::string note =
        "optional/decorative asset reference is missing (404): " + joined(optional, ", ") +
        " - remove the dead reference or generate the asset (it does not block the build)";
    emit(ctx, {{"type", "op_thinking"}, {"label", note}});
    notes.push_back(note);
  }
  const std::shared_ptr<CancelToken> cancel = ctx.run ? ctx.run->cancel_token() : nullptr;
  const bool strict = ctx.strict_render_check || ctx.game_behaviour_check;
  auto rendering =
      ctx.checks->render(ctx.entry, strict, false, ctx.request, ctx.run ? ctx.run->run_id : "", cancel);
  const CheckResult rendered = co_await std::move(rendering);
  if (!rendered.passed())
    co_return failure_text(
        ctx, "browser render verification did not pass: " +
                 (rendered.detail.empty() ? std::string("the page could not be rendered") : rendered.detail));
  std::string summary;
  std::vector<std::string> warnings = rendered.warnings;
  if (ctx.game_behaviour_check) {
    auto playing = ctx.checks->gameplay(ctx.entry, cancel);
    const CheckResult played = co_await std::move(playing);
    if (played.failed()) co_return failure_text(ctx, "strict gameplay verification failed: " + played.detail);
    // Only a PASS ends the build: a checker that could not run has played nothing, so the build
    // is not taken as verified; its repeats end the attempt as incomplete.
    if (played.not_judged()) co_return failure_text(ctx, "gameplay could not be checked: " + played.detail);
    summary = "render clean; " + (played.detail.empty() ? std::string("gameplay verified") : played.detail);
    warnings.insert(warnings.end(), played.warnings.begin(), played.warnings.end());
  } else if ((ctx.run && request_expects_interaction(ctx.run->request_read())) || has_control_marker(page)) {
    if (has_behaviour_hooks(page)) {
      auto checking = ctx.checks->behavior(ctx.entry, false, cancel);
      const CheckResult checked = co_await std::move(checking);
      if (checked.failed()) co_return failure_text(ctx, "interaction verification failed: " + checked.detail);
      if (checked.not_judged())
        co_return failure_text(ctx, "declared interactions could not be checked: " + checked.detail);
      summary = "render clean; declared interactions verified";
      warnings.insert(warnings.end(), checked.warnings.begin(), checked.warnings.end());
    } else {
      auto probing = ctx.checks->behavior_probe(ctx.entry, cancel);
      const std::optional<std::string> broken = co_await std::move(probing);
      if (broken) co_return failure_text(ctx, "interaction verification failed: " + *broken);
      summary = "render clean; black-box interactions verified";
    }
  } else {
    summary = "render clean; no declared interaction contract required";
  }
  const std::optional<fs::path> shot =
      rendered.screenshot ? std::optional<fs::path>(*rendered.screenshot) : std::nullopt;
  auto judging = ctx.checks->judge_visual_quality(shot);
  std::vector<std::string> problems = co_await std::move(judging);
  if (problems.size() > 3) problems.resize(3);
  // The panel records the judge's advice as it does at the other gates; it never fails the page.
  if (!problems.empty()) emit(ctx, visual_quality_event(problems, shot, "run_and_verify"));
  warnings.insert(warnings.end(), problems.begin(), problems.end());
  warnings.insert(warnings.end(), notes.begin(), notes.end());
  std::ranges::sort(warnings);
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  std::erase_if(warnings, [](const std::string& w) { return blank(w); });
  co_return "PASS: " + summary +
      (warnings.empty() ? std::string() : "; warnings: " + joined(warnings, " | "));
}

boost::asio::awaitable<std::string> execute_build_loop_tool(const BuildToolContext& ctx,
                                                            const kernel::ReplyToolCall& call) {
  const std::string& tool = call.name;
  if (auto not_run = not_run_if_cancelled(ctx.run.get(), tool)) co_return *not_run;
  const json& args = call.arguments;
  json shown_args = redact::redact_json_value(args);
  if (tool == "write_file")
    shown_args = {{"path", optional_text_arg(args, "path").value_or("index.html")},
                  {"content", fmt::format("[omitted: {} chars]", text_arg(args, "content").size())}};
  emit(ctx, {{"type", "tool_call"}, {"tool", tool}, {"args", shown_args}, {"phase", kPhase}});
  if (tool == "write_file") co_return co_await write_file_tool(ctx, args);
  if (tool == "read_file") {
    bool announced = false;
    std::string result = read_file_tool(ctx, args, announced);
    if (announced) emit_result(ctx, tool, result);
    co_return result;
  }
  if (tool == "str_replace") co_return co_await str_replace_tool(ctx, args);
  if (tool == "replace_lines" || tool == "insert_after_line" || tool == "delete_lines")
    co_return co_await line_edit_tool(ctx, tool, args);
  std::string result;
  if (tool == "run_and_verify") {
    auto verifying = run_and_verify(ctx);
    result = co_await std::move(verifying);
  } else if (is_media_generation_tool(tool) || tool == "drive_studio_app") {
    // The asset is placed beside the page, and the answer names the exact relative path to use.
    if (ctx.tools == nullptr) {
      result = "ERROR: " + tool + " is not available in this build.";
    } else {
      const size_t known = ctx.run ? ctx.run->written_files.size() : 0;
      auto making = ctx.tools->execute_build_media_tool(ctx.run, tool, args, ctx.entry);
      result = co_await std::move(making);
      remember_media_files(ctx, known, result);
    }
  } else if (tool == "web_search" || tool == "web_fetch") {
    if (ctx.tools == nullptr) {
      result = "ERROR: " + tool + " is not available in this build.";
    } else {
      auto running = ctx.tools->execute_tool(ctx.run, tool, args);
      result = co_await std::move(running);
    }
  } else if (tool == "browser_inspect" || tool == "browser_screenshot" || tool == "browser_open" ||
             tool == "browser_read") {
    result =
        "NOTE: inspection is automatic in this loop - after every write you are already shown the console "
        "errors, DOM summary, and a screenshot note, so do NOT call browser_inspect/browser_screenshot. If "
        "the "
        "latest evidence shows it renders cleanly and meets the goal, call task_complete now; otherwise fix "
        "a "
        "real problem with write_file or str_replace.";
  } else {
    result =
        "ERROR: Unknown tool `" + tool +
        "`. Use only write_file, read_file, str_replace, replace_lines, insert_after_line, delete_lines, "
        "generate_image, generate_video, drive_studio_app, web_search, web_fetch, or run_and_verify.";
  }
  emit_result(ctx, tool, result);
  co_return result;
}

}  // namespace sivo::operator_::builder
