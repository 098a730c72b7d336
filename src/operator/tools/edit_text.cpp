#include "operator/tools/edit_text.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/line_anchor.h"
#include "core/python_runner.h"
#include "core/text.h"
#include "operator/text/small_text.h"
#include "operator/tools/operator_paths.h"
#include "operator/verify/script_syntax.h"

namespace sivo::operator_ {
namespace {

constexpr uint64_t kLargeFileBytes = 8192;
constexpr std::chrono::seconds kPythonCheckLimit{6};

std::string right_aligned(uint64_t n, size_t width) {
  std::string s = std::to_string(n);
  if (s.size() < width) s.insert(0, width - s.size(), ' ');
  return s;
}

// Nothing when the text parses or the checker cannot say; else the error.
std::optional<std::string> syntax_error_of(std::string_view ext, std::string_view path,
                                           std::string_view text_value) {
  if (ext == "json") {
    const auto parsed = parse_json(text_value);
    return parsed ? std::nullopt : std::optional<std::string>(parsed.error().message);
  }
  if (ext == "js" || ext == "jsx" || ext == "mjs" || ext == "cjs" || ext == "ts" || ext == "tsx") {
    const auto error = verify::first_script_syntax_error(text_value, path);
    if (!error) return std::nullopt;
    return "line " + std::to_string(error->line) + ": " + error->message;
  }
  if (ext == "py" || ext == "pyi") {
    PythonRunOptions options;
    options.stdin_text = std::string(text_value);
    options.output_cap = 64 * 1024;
    options.time_limit = kPythonCheckLimit;
    const auto outcome = run_python_process({"-c", "import ast,sys; ast.parse(sys.stdin.read())"}, options);
    const auto* output = std::get_if<PythonRunOutput>(&outcome);
    if (output == nullptr || output->success) return std::nullopt;
    const std::string& err = output->stderr_text;
    std::string last;
    for (const auto line : text::split_lines(err)) {
      if (!text::trim(line).empty()) last = std::string(text::trim(line));
    }
    return last.empty() ? std::string("SyntaxError") : last;
  }
  return std::nullopt;
}

bool is_module_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line != text::trim(line)) return false;
  return line.starts_with("mod ") && line.find(';') != std::string_view::npos &&
         !line.starts_with("mod tests");
}

}  // namespace

std::vector<std::string_view> split_at_every_newline(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::optional<std::string> refuse_shrinking_rewrite(std::string_view path, uint64_t old_len,
                                                    uint64_t new_len) {
  if (old_len <= kLargeFileBytes || new_len >= old_len / 4 + (old_len % 4 != 0 ? 1 : 0)) return std::nullopt;
  const uint64_t pct = 100 - (new_len * 100 / old_len);
  return "ERROR: that edit would shrink " + std::string(path) + " from " + std::to_string(old_len) + " to " +
         std::to_string(new_len) + " bytes (" + std::to_string(pct) +
         "% removed) — your old_string matched a MUCH larger span than the change you intended. Do NOT "
         "rewrite the "
         "file; use a SHORT, unique old_string (a few exact lines right around the edit) so only that span "
         "changes.";
}

namespace {

std::string_view strip_trailing_newlines(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

// How many windows of consecutive lines equal the pattern lines after trimming; the first one.
std::pair<size_t, size_t> flexible_windows(const std::vector<std::string_view>& lines,
                                           const std::vector<std::string_view>& pattern) {
  size_t count = 0, first = 0;
  if (pattern.size() > lines.size()) return {0, 0};
  for (size_t t = 0; t + pattern.size() <= lines.size(); ++t) {
    bool same = true;
    for (size_t j = 0; j < pattern.size() && same; ++j) same = text::trim(lines[t + j]) == pattern[j];
    if (!same) continue;
    if (count == 0) first = t;
    if (count < SIZE_MAX) ++count;
  }
  return {count, first};
}

std::vector<std::string_view> trimmed_pattern(std::string_view old_string) {
  auto pattern = split_at_every_newline(strip_trailing_newlines(old_string));
  for (auto& line : pattern) line = text::trim(line);
  return pattern;
}

}  // namespace

std::string current_content_hint(std::string_view text, std::string_view old_string, std::string_view path) {
  const auto lines = text::split_lines(text);
  const size_t total = lines.size();
  std::optional<std::string_view> anchor;
  for (std::string_view line : split_at_every_newline(old_string)) {
    const std::string_view t = text::trim(line);
    if (t.size() >= 4 && (!anchor || t.size() >= anchor->size())) anchor = t;
  }
  if (!anchor) {
    for (std::string_view line : split_at_every_newline(old_string)) {
      if (!text::trim(line).empty()) {
        anchor = text::trim(line);
        break;
      }
    }
  }
  std::optional<size_t> position;
  if (anchor) {
    const auto all = split_at_every_newline(text);
    for (size_t i = 0; i < all.size() && !position; ++i)
      if (text::trim(all[i]) == *anchor) position = i;
    for (size_t i = 0; i < all.size() && !position; ++i)
      if (text::trim(all[i]).find(*anchor) != std::string_view::npos) position = i;
  }
  const size_t start = position && *position >= 80 && total > 160 ? *position - 80 : 0;
  std::string excerpt;
  size_t shown = 0;
  for (size_t i = start; i < total && shown < 160; ++i) {
    std::string row = right_aligned(i + 1, 5) + "| " + std::string(lines[i]) + "\n";
    if (excerpt.size() + row.size() > 6000) break;
    excerpt += row;
    ++shown;
  }
  std::string tail;
  if (shown < total) {
    tail = "\n... (" + std::to_string(shown) + " of " + std::to_string(total) + " lines shown";
    if (start > 0) tail += ", " + std::to_string(start) + " before";
    if (total > shown + start) tail += ", " + std::to_string(total - shown - start) + " after";
    tail += ")";
  }
  return "\nCURRENT CONTENT of " + std::string(path) +
         " (line numbers shown for orientation — copy old_string VERBATIM from here, WITHOUT the line "
         "numbers or the "
         "'| ' prefix):\n" +
         excerpt + tail;
}

std::optional<std::string> refuse_shrinking_str_replace(std::string_view text, std::string_view old_string,
                                                        std::string_view path, uint64_t new_len) {
  const uint64_t old_len = text.size();
  if (old_len <= kLargeFileBytes || 4 * new_len >= old_len) return std::nullopt;
  const uint64_t pct = 100 - (new_len * 100 / old_len);
  return "ERROR: that str_replace would shrink " + std::string(path) + " from " + std::to_string(old_len) +
         " to " + std::to_string(new_len) + " bytes (" + std::to_string(pct) +
         "% removed) — your old_string matched a MUCH larger span than the change you intended (an "
         "over-broad or "
         "runaway match). Do NOT rewrite the file. Use a SHORT, unique old_string (a few specific lines "
         "right "
         "around the edit) so only that span changes." +
         current_content_hint(text, old_string, path);
}

std::optional<std::string> apply_whitespace_flexible_replace(std::string_view text,
                                                             std::string_view old_string,
                                                             std::string_view new_string) {
  const auto lines = split_at_every_newline(text);
  const auto pattern = trimmed_pattern(old_string);
  const auto [count, first] = flexible_windows(lines, pattern);
  if (count != 1) return std::nullopt;
  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  out.push_back(strip_trailing_newlines(new_string));
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(first + pattern.size()), lines.end());
  return join_texts(out, "\n");
}

StrReplaceOutcome apply_str_replace(std::string_view text_value, std::string_view old_string,
                                    std::string_view new_string, std::string_view path) {
  const std::string shown(path);
  if (text::trim(old_string).empty()) {
    return {std::nullopt, "",
            "ERROR: old_string is empty; copy the exact current text for " + shown + "." +
                current_content_hint(text_value, "", path)};
  }
  size_t count = 0, at = std::string_view::npos;
  for (size_t from = text_value.find(old_string); from != std::string_view::npos;
       from = text_value.find(old_string, from + old_string.size())) {
    if (count++ == 0) at = from;
  }
  auto finish = [&](std::string result, const char* kind) -> StrReplaceOutcome {
    if (auto refused = refuse_shrinking_str_replace(text_value, old_string, path, result.size())) {
      return {std::nullopt, "", *refused};
    }
    return {std::move(result), kind, ""};
  };
  if (count == 1) {
    std::string result(text_value.substr(0, at));
    result += new_string;
    result += text_value.substr(at + old_string.size());
    return finish(std::move(result), "exact-unique");
  }
  if (count >= 2) {
    return {std::nullopt, "",
            "ERROR: old_string matched " + std::to_string(count) +
                " times; include more surrounding context so it matches exactly once." +
                current_content_hint(text_value, old_string, path)};
  }
  const auto [windows, first] =
      flexible_windows(split_at_every_newline(text_value), trimmed_pattern(old_string));
  (void)first;
  if (windows == 1) {
    return finish(*apply_whitespace_flexible_replace(text_value, old_string, new_string),
                  "whitespace-flexible-unique");
  }
  if (windows >= 2) {
    return {std::nullopt, "",
            "ERROR: old_string matched " + std::to_string(windows) +
                " times with whitespace-flexible matching; include more surrounding context." +
                current_content_hint(text_value, old_string, path)};
  }
  return {std::nullopt, "",
          "ERROR: old_string not found in " + shown +
              ". Do NOT retry str_replace with guessed text. EASIER: switch to "
              "replace_lines{first_line,last_line,content} using the line numbers from your latest "
              "read_file - no old_string needed." +
              current_content_hint(text_value, old_string, path)};
}

std::optional<std::string> check_edit_syntax_regression(std::string_view path, std::string_view old_text,
                                                        std::string_view new_text) {
  const std::string ext = lower_file_extension(path);
  const auto new_error = syntax_error_of(ext, path, new_text);
  if (!new_error) return std::nullopt;
  if (syntax_error_of(ext, path, old_text)) return std::nullopt;  // broken before: never blocked here
  return "ERROR: this edit introduces a SYNTAX ERROR into " + std::string(path) + " (" + *new_error +
         ") — the edit was NOT applied and the file is unchanged. Your old_string/new_string likely broke a "
         "bracket, "
         "quote, indentation, or statement. Retry a SMALL, targeted str_replace that keeps the file "
         "syntactically "
         "valid; do NOT rewrite the whole file.";
}

std::string numbered_context_lines(const std::vector<std::string_view>& lines, uint64_t total, uint64_t n) {
  const uint64_t from = n > 6 ? n - 6 : 1;
  const uint64_t to = std::min<uint64_t>(total, n + 6);
  std::string out;
  for (uint64_t i = from; i <= to && i <= lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += right_aligned(i, 5) + "| " + std::string(lines[i - 1]);
  }
  return out;
}

EditOutcome apply_line_edit(std::string_view text_value, std::string_view op, uint64_t first, uint64_t last,
                            std::string_view content) {
  const auto lines = split_at_every_newline(text_value);
  const uint64_t total = lines.size();
  const auto added = split_at_every_newline(content);
  std::vector<std::string_view> out;
  if (op == "insert_after") {
    if (first > total) {
      return {std::nullopt, "ERROR: insert_after line " + std::to_string(first) + " is beyond the file (" +
                                std::to_string(total) + " lines). Nearby lines:\n" +
                                numbered_context_lines(lines, total, total)};
    }
    out.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
    out.insert(out.end(), added.begin(), added.end());
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    return {join_texts(out, "\n"), {}};
  }
  if (op != "replace" && op != "delete")
    return {std::nullopt, "ERROR: unknown line edit op '" + std::string(op) + "'"};
  if (first < 1 || first > last || last > total) {
    const uint64_t n = std::clamp<uint64_t>(first, 1, total);
    return {std::nullopt, "ERROR: line range " + std::to_string(first) + "-" + std::to_string(last) +
                              " is invalid for this " + std::to_string(total) +
                              "-line file. Use 1-indexed inclusive lines that exist. Lines near " +
                              std::to_string(first) + ":\n" + numbered_context_lines(lines, total, n)};
  }
  out.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first - 1));
  if (op == "replace") out.insert(out.end(), added.begin(), added.end());
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(last), lines.end());
  return {join_texts(out, "\n"), {}};
}

std::string prepend_tool_note(std::string result, const std::optional<std::string>& note) {
  if (!note || note->empty() || result.starts_with("Error") || result.starts_with("BLOCKED")) return result;
  return *note + "\n" + result;
}

std::optional<std::pair<uint64_t, std::string>> parse_line_anchor(std::string_view value) {
  const size_t hash = value.find('#');
  if (hash == std::string_view::npos || value.find('#', hash + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view number = value.substr(0, hash);
  if (number.empty() || number.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return std::pair{n, std::string(value.substr(hash + 1))};
}

bool line_anchor_matches(std::string_view text_value, uint64_t n, std::string_view tag) {
  const auto lines = text::split_lines(text_value);
  if (n == 0 || n > lines.size()) return false;
  return line_anchor_tag(n, lines[n - 1]) == tag;
}

std::string normalize_typographic_punctuation(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (i + 2 < value.size() && static_cast<unsigned char>(value[i]) == 0xE2 &&
        static_cast<unsigned char>(value[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(value[i + 2]);
      const char* replacement = nullptr;
      switch (third) {
        case 0x9C:
        case 0x9D:
          replacement = "\"";
          break;
        case 0x98:
        case 0x99:
          replacement = "'";
          break;
        case 0x93:
          replacement = "-";
          break;
        case 0x94:
          replacement = "--";
          break;
        default:
          break;
      }
      if (replacement != nullptr) {
        out += replacement;
        i += 2;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

bool is_module_declaration_line(std::string_view line) {
  if (!line.starts_with("mod ") || !line.ends_with(';')) return false;
  const std::string_view name = text::trim(line.substr(4, line.size() - 5));
  if (name.empty()) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

std::optional<std::string> insert_rust_module_declaration(std::string_view source,
                                                          std::string_view declaration) {
  const std::string_view wanted = text::trim(declaration);
  size_t last_end = std::string_view::npos;
  size_t start = 0;
  while (start <= source.size()) {
    size_t end = source.find('\n', start);
    const bool final_line = end == std::string_view::npos;
    if (final_line) end = source.size();
    const std::string_view line = source.substr(start, end - start);
    if (text::trim(line) == wanted) return std::string(source);
    if (is_module_line(line)) last_end = final_line ? end : end + 1;
    if (final_line) break;
    start = end + 1;
  }
  if (last_end == std::string_view::npos) return std::nullopt;
  std::string out(source.substr(0, last_end));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += std::string(declaration) + "\n";
  out += source.substr(last_end);
  return out;
}

std::vector<std::string> module_anchor_lines(std::string_view source) {
  std::vector<std::string> lines;
  for (auto line : split_at_every_newline(source)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_module_line(line) || !line.ends_with(';')) continue;
    lines.emplace_back(line);
    if (lines.size() == 24) break;
  }
  return lines;
}

std::string module_anchor_hint(std::string_view source) {
  std::string joined;
  size_t count = 0;
  for (const auto line : split_at_every_newline(source)) {
    if (!is_module_line(line)) continue;
    if (!joined.empty()) joined += " | ";
    joined += text::trim(line);
    if (++count == 24) break;
  }
  return joined.empty() ? std::string() : " Usable module anchors from this file include: " + joined;
}

}  // namespace sivo::operator_
