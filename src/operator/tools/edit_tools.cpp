#include "operator/tools/edit_tools.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/confined_path.h"
#include "core/line_anchor.h"
#include "core/log.h"
#include "core/text.h"
#include "operator/text/tool_call_paths.h"
#include "operator/tools/edit_text.h"
#include "operator/tools/executor_routines.h"

namespace sivo::operator_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool blank(std::string_view s) { return text::trim(s).empty(); }

size_t count_occurrences(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  size_t count = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++count;
  return count;
}

std::string replace_span(std::string_view text_value, size_t at, size_t length, std::string_view with) {
  std::string out(text_value.substr(0, at));
  out += with;
  out += text_value.substr(at + length);
  return out;
}

// A line of the file with its extent: [start, end) of its text, `next` past its line ending.
struct FileLine {
  size_t start, end, next;
};

std::vector<FileLine> file_lines(std::string_view t) {
  std::vector<FileLine> lines;
  size_t start = 0;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    const size_t next = end == std::string_view::npos ? t.size() : end + 1;
    if (end == std::string_view::npos) end = t.size();
    lines.push_back({start, end, next});
    start = next;
  }
  return lines;
}

// The raw lines (split at "\n", a "\r" kept, no empty last line after a final "\n").
std::vector<std::string_view> raw_lines(std::string_view t) {
  std::vector<std::string_view> out;
  for (const auto& l : file_lines(t)) out.push_back(t.substr(l.start, l.end - l.start));
  return out;
}

std::string strip_newlines(std::string_view s) {
  while (!s.empty() && (s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// The file read for an edit, or the refusal.
struct ReadForEdit {
  std::optional<std::string> text;
  std::string error;
};

ReadForEdit read_for_edit(const fs::path& path) {
  if (auto problem = check_file_size_limit(path)) return {std::nullopt, *problem};
  std::string error;
  auto content = read_whole(path, error);
  if (!content) return {std::nullopt, error};
  return {std::move(content), {}};
}

// Writes the new text atomically (never through a link at the target) and records the file.
std::optional<std::string> write_edit(const FileToolCall& call, const fs::path& path, std::string_view content) {
  if (auto written = write_confined_file(path.parent_path(), path.filename().string(), content); !written) {
    return written.error().message;
  }
  record_written_file(call, path);
  return std::nullopt;
}

// Shrink, syntax and (when asked) no-op guards, then the write; nothing on success.
std::optional<std::string> guarded_write(const FileToolCall& call, const fs::path& path, std::string_view old_text,
                                         std::string_view new_text, std::optional<std::string> noop_refusal) {
  const std::string shown = path.string();
  if (noop_refusal && old_text == new_text) return noop_refusal;
  if (auto refused = refuse_shrinking_rewrite(shown, old_text.size(), new_text.size())) return refused;
  if (auto refused = check_edit_syntax_regression(shown, old_text, new_text)) return refused;
  if (auto failed = write_edit(call, path, new_text)) return "Error writing " + shown + ": " + *failed;
  return std::nullopt;
}

// The plain form of a text with, for each of its bytes (and its end), where it came from.
struct Normalized {
  std::string text;
  std::vector<size_t> origin;
};

Normalized normalize_with_origin(std::string_view original) {
  Normalized n;
  for (size_t i = 0; i < original.size();) {
    size_t width = 1;
    if (i + 2 < original.size() && static_cast<unsigned char>(original[i]) == 0xE2) width = 3;
    const std::string piece = width == 3 ? normalize_typographic_punctuation(original.substr(i, 3))
                                         : std::string(1, original[i]);
    if (width == 3 && piece == original.substr(i, 3)) {
      width = 1;
      n.text += original[i];
      n.origin.push_back(i);
    } else {
      for (const char c : piece) {
        n.text += c;
        n.origin.push_back(i);
      }
    }
    i += width;
  }
  n.origin.push_back(original.size());
  return n;
}

// The window of the file shown with a failed string edit: about 4000 bytes around the first
// distinctive line of old_string found in the file.
std::string edit_window(std::string_view file_text, std::string_view old_string) {
  size_t target = 0;
  for (const auto line : text::split_lines(old_string)) {
    const std::string_view t = text::trim(line);
    if (t.size() < 8) continue;
    if (const size_t at = file_text.find(t); at != std::string_view::npos) {
      target = at;
      break;
    }
  }
  auto back_to_boundary = [&](size_t at) {
    while (at > 0 && at < file_text.size() && (static_cast<unsigned char>(file_text[at]) & 0xC0) == 0x80) --at;
    return at;
  };
  size_t start = back_to_boundary(target > 1500 ? target - 1500 : 0);
  if (start > 0) {
    const size_t nl = file_text.rfind('\n', start - 1);
    start = nl == std::string_view::npos ? 0 : nl + 1;
  }
  size_t end = std::min(file_text.size(), start + 4000);
  while (end < file_text.size() && (static_cast<unsigned char>(file_text[end]) & 0xC0) == 0x80) ++end;
  if (end < file_text.size()) {
    const size_t nl = file_text.rfind('\n', end == 0 ? 0 : end - 1);
    if (nl != std::string_view::npos && nl > start) end = nl;
  }
  end = std::max(end, start);
  std::string out;
  if (start > 0) out += "... (earlier content omitted; this window is centered on the region you tried to edit)\n";
  out += file_text.substr(start, end - start);
  if (end < file_text.size()) out += "\n... (truncated - use read_file for content past this window)";
  return out;
}

std::string single_module(const FileToolCall& call, const fs::path& path, const std::string& file_text,
                          const std::string& line) {
  const std::string shown = path.string();
  const auto updated = insert_rust_module_declaration(file_text, line);
  if (!updated) {
    return "Error: could not find a top-level `mod ...;` anchor in " + shown +
           ". Use insert_after/insert_before with a short existing `mod name;` line." + module_anchor_hint(file_text);
  }
  if (*updated == file_text) return "OK - module declaration " + line + " already present in " + shown;
  if (auto failed = write_edit(call, path, *updated)) return "Error writing " + shown + ": " + *failed;
  return "OK - registered Rust module " + line + " in " + shown;
}

// Nothing when some declaration found no anchor (the call goes on as an insert edit).
std::optional<std::string> multi_module(const FileToolCall& call, const fs::path& path, const std::string& file_text,
                                        const std::vector<std::string>& lines) {
  const std::string shown = path.string();
  std::string current = file_text;
  std::vector<std::string> added, skipped;
  for (const auto& line : lines) {
    const auto updated = insert_rust_module_declaration(current, line);
    if (!updated) return std::nullopt;
    (*updated == current ? skipped : added).push_back(line);
    current = *updated;
  }
  log::out("[CodeTaskEdit] literal_insert_rerouted_to_rust_mod_registrar path=" + shown +
           " decls=" + std::to_string(lines.size()) + " new=" + std::to_string(added.size()) +
           " dup=" + std::to_string(skipped.size()));
  if (auto written = write_confined_file(path.parent_path(), path.filename().string(), current); !written) {
    return "Error writing " + shown + ": " + written.error().message;
  }
  if (current != file_text) record_written_file(call, path);
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  std::string result = "OK - registered Rust module(s) [" + (added.empty() ? std::string("no new modules") : join(added)) +
                       "] in " + shown;
  if (!skipped.empty()) result += " (already present, skipped: " + join(skipped) + ")";
  return result;
}

std::string anchor_edit(const FileToolCall& call, const fs::path& path, const std::string& file_text,
                        const std::string& anchor_start, const std::string& anchor_end,
                        const std::string& new_string) {
  const std::string shown = path.string();
  const auto start = parse_line_anchor(anchor_start);
  if (!start) return "Error: invalid anchor format '" + anchor_start + "'. Expected LINE#HASH (e.g. 5#HH)";
  if (!line_anchor_matches(file_text, start->first, start->second)) {
    return "Error: anchor " + anchor_start + " hash mismatch - file changed since last read. Re-read the file.";
  }
  uint64_t end = start->first;
  if (const auto parsed_end = parse_line_anchor(anchor_end)) {
    if (!line_anchor_matches(file_text, parsed_end->first, parsed_end->second)) {
      return "Error: end anchor " + anchor_end + " hash mismatch - file changed. Re-read the file.";
    }
    end = parsed_end->first;
    if (end < start->first) {
      return "Error: end anchor " + anchor_end + " comes before the start anchor " + anchor_start +
             "; nothing was edited.";
    }
  }
  const auto lines = raw_lines(file_text);
  const auto replacement = raw_lines(new_string);
  std::string updated;
  auto add = [&](std::string_view line) {
    updated += line;
    updated += '\n';
  };
  for (uint64_t i = 0; i + 1 < start->first; ++i) add(lines[i]);
  for (const auto line : replacement) add(line);
  for (uint64_t i = end; i < lines.size(); ++i) add(lines[i]);
  // The file keeps its final newline, and gains none it did not have.
  if (!updated.empty() && !file_text.ends_with('\n')) updated.pop_back();
  if (auto refused = guarded_write(call, path, file_text, updated,
                                   "Error: edit is a no-op; replacement leaves " + shown + " unchanged")) {
    return *refused;
  }
  return "OK hash-edit " + shown + ": replaced lines " + std::to_string(start->first) + "-" + std::to_string(end) +
         " (" + std::to_string(end - start->first + 1) + " -> " + std::to_string(replacement.size()) + " lines)";
}

std::string insert_edit(const FileToolCall& call, const fs::path& path, const std::string& file_text,
                        const std::string& anchor, bool after, const std::string& new_string) {
  const std::string shown = path.string();
  const std::string_view wanted = text::trim(new_string);
  bool present = file_text.find(new_string) != std::string::npos;
  if (!present && !wanted.empty()) {
    for (const auto line : raw_lines(file_text)) {
      if (text::trim(line) == wanted) present = true;
    }
  }
  if (present) return "OK - insertion already present in " + shown + "; no duplicate added";

  std::string_view trimmed_anchor = anchor;
  while (!trimmed_anchor.empty() && trimmed_anchor.front() == '\n') trimmed_anchor.remove_prefix(1);
  while (!trimmed_anchor.empty() && trimmed_anchor.back() == '\n') trimmed_anchor.remove_suffix(1);
  std::string normalized;
  for (const auto line : split_at_every_newline(trimmed_anchor)) {
    if (!normalized.empty()) normalized += '\n';
    normalized += strip_line_anchor(line);
  }
  std::vector<std::pair<size_t, size_t>> matches;
  bool line_match = false;
  for (const std::string& candidate : {strip_newlines(anchor), std::string(text::trim(normalized))}) {
    if (candidate.empty() || candidate.find('\n') != std::string::npos) continue;
    const std::string_view want = text::trim(candidate);
    const std::string want_collapsed = text::collapse_white_space(want);
    for (const auto& l : file_lines(file_text)) {
      std::string_view line = std::string_view(file_text).substr(l.start, l.end - l.start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const std::string_view bare = text::trim(strip_line_anchor(line));
      if (bare == want || text::collapse_white_space(bare) == want_collapsed) matches.emplace_back(l.start, l.next);
    }
    if (!matches.empty()) {
      line_match = true;
      break;
    }
  }
  if (!line_match) {
    const std::string& needle = file_text.find(anchor) != std::string::npos ? anchor : normalized;
    if (!needle.empty()) {
      for (size_t at = file_text.find(needle); at != std::string::npos; at = file_text.find(needle, at + needle.size())) {
        matches.emplace_back(at, at + needle.size());
      }
    }
  }
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  if (matches.empty()) {
    return "Error: insert anchor not found in " + shown +
           ". Re-read the file or choose a short unique insert_after/insert_before anchor from current content." +
           module_anchor_hint(file_text);
  }
  if (matches.size() > 1) {
    return "Error: insert anchor matches " + std::to_string(matches.size()) + " locations in " + shown +
           ". Make insert_after/insert_before more specific so it matches exactly one location.";
  }
  std::string inserted;
  if (line_match) {
    inserted = strip_newlines(new_string) + "\n";
  } else if (after) {
    inserted = new_string.starts_with('\n') ? new_string : "\n" + new_string;
  } else {
    inserted = new_string.ends_with('\n') ? new_string : new_string + "\n";
  }
  const size_t at = after ? matches[0].second : matches[0].first;
  std::string updated = file_text.substr(0, at) + inserted + file_text.substr(at);
  // A line anchor on the last line without a line break: the insertion goes on a line of its own.
  if (line_match && after && at == file_text.size() && !file_text.empty() && !file_text.ends_with('\n')) {
    updated = file_text + "\n" + strip_newlines(new_string);
  }
  if (auto refused = check_edit_syntax_regression(shown, file_text, updated)) return *refused;
  if (auto failed = write_edit(call, path, updated)) return "Error writing " + shown + ": " + *failed;
  return std::string("OK - inserted text ") + (after ? "after" : "before") + " " +
         (line_match ? "forgiving line anchor" : "exact anchor") + " in " + shown;
}

std::string string_edit(const FileToolCall& call, const fs::path& path, const std::string& file_text,
                        const std::string& old_string, const std::string& new_string) {
  const std::string shown = path.string();
  const auto match = match_string_edit(file_text, old_string, new_string);
  std::string ok;
  switch (match.kind) {
    case StringEditMatch::Kind::exact: ok = "OK - edited " + shown; break;
    case StringEditMatch::Kind::whitespace_fuzzy: ok = "OK - edited " + shown + " (whitespace-fuzzy match)"; break;
    case StringEditMatch::Kind::quote_normalized: ok = "OK - edited " + shown + " (quote-normalized match)"; break;
    case StringEditMatch::Kind::ambiguous:
      return "Error: old_string matches " + std::to_string(match.count) + " locations in " + shown +
             ". Make it more specific by including more surrounding lines of context so it matches exactly one "
             "location.";
    case StringEditMatch::Kind::not_found:
      return "Error: old_string not found in " + shown +
             ". Do NOT retry with guessed text. EASIER: read_file the region and use "
             "replace_lines{first_line,last_line,content} with the numbered lines you see - no old_string needed. "
             "For module registration in a large Rust file, edit_file with register_module or "
             "insert_after/insert_before and a short unique `mod name;` anchor also works." +
             module_anchor_hint(file_text) + " Current file content:\n---\n" + edit_window(file_text, old_string) +
             "\n---";
  }
  if (auto refused = guarded_write(call, path, file_text, match.text,
                                   "Error: edit is a no-op; replacement leaves " + shown + " unchanged")) {
    return *refused;
  }
  return ok;
}

bool is_identifier(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

uint64_t line_number_arg(const json& args, const char* key, std::optional<uint64_t> absent) {
  const auto it = args.find(key);
  if (it == args.end() || it->is_null()) return absent.value_or(0);
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return 0;
}

std::string line_tool(const FileToolCall& call, std::string_view tool, std::string_view op) {
  const std::string raw = call_text_arg(call.args, "path");
  if (blank(raw)) return "ERROR: 'path' is required (the file to edit).";
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  const fs::path& path = *resolved;
  const std::string shown = path.string();
  const uint64_t first =
      call.args.contains("first_line") ? line_number_arg(call.args, "first_line", 0) : line_number_arg(call.args, "line", 0);
  const uint64_t last = line_number_arg(call.args, "last_line", first);
  const std::string content = call_text_arg(call.args, "content");
  if (tool == "replace_lines" && blank(content)) {
    return "ERROR: replace_lines needs non-empty 'content' (the replacement lines). To remove lines use delete_lines.";
  }
  const auto read = read_for_edit(path);
  if (!read.text) return "Error reading " + shown + ": " + read.error;
  const auto edited = apply_line_edit(*read.text, op, first, last, op == "delete" ? std::string_view() : content);
  if (!edited.text) return edited.error;
  if (auto refused = guarded_write(call, path, *read.text, *edited.text, "Error: edit is a no-op; " + shown + " unchanged")) {
    return *refused;
  }
  const std::string range = op == "insert_after" ? "after line " + std::to_string(first)
                                                 : "lines " + std::to_string(first) + ".." + std::to_string(last);
  return "OK - " + std::string(op) + " " + range + " in " + shown + " (" + std::to_string(read.text->size()) + " -> " +
         std::to_string(edited.text->size()) +
         " bytes). The file's line numbers may have SHIFTED - re-read the region before another line edit.";
}

// A hunk of a unified diff.
struct Hunk {
  std::string header;
  uint64_t old_start = 1;
  std::vector<std::pair<char, std::string>> lines;
  std::vector<std::string_view> old_side() const {
    std::vector<std::string_view> out;
    for (const auto& [kind, line] : lines) {
      if (kind != '+') out.push_back(line);
    }
    return out;
  }
};

std::vector<Hunk> parse_hunks(std::string_view patch) {
  std::vector<Hunk> hunks;
  std::optional<Hunk> current;
  for (std::string_view line : text::split_lines(patch)) {
    if (line.starts_with("@@ ")) {
      if (current && !current->lines.empty()) hunks.push_back(std::move(*current));
      current = Hunk{};
      current->header = std::string(text::trim(line));
      const std::string_view rest = line.substr(3);
      const size_t space = rest.find(' ');
      std::string_view token = rest.substr(0, space);
      while (token.starts_with('-')) token.remove_prefix(1);
      token = token.substr(0, token.find(','));
      uint64_t n = 0;
      bool ok = !token.empty() && token.size() < 18;
      for (const char c : token) {
        if (c < '0' || c > '9') ok = false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      current->old_start = ok ? n : 1;
      continue;
    }
    if (!current) continue;
    if (line.starts_with('+') && !line.starts_with("+++")) {
      current->lines.emplace_back('+', std::string(line.substr(1)));
    } else if (line.starts_with('-') && !line.starts_with("---")) {
      current->lines.emplace_back('-', std::string(line.substr(1)));
    } else if (line.starts_with(' ')) {
      current->lines.emplace_back(' ', std::string(line.substr(1)));
    }
  }
  if (current && !current->lines.empty()) hunks.push_back(std::move(*current));
  return hunks;
}

std::string patch_refusal_head(const std::string& shown) {
  return "ERROR: apply_patch REFUSED this patch - nothing was written to " + shown + ".\n";
}

}  // namespace

StringEditMatch match_string_edit(std::string_view file_text, std::string_view old_string,
                                  std::string_view new_string) {
  StringEditMatch m;
  const size_t exact = count_occurrences(file_text, old_string);
  if (exact == 1) {
    m.kind = StringEditMatch::Kind::exact;
    m.text = replace_span(file_text, file_text.find(old_string), old_string.size(), new_string);
    return m;
  }
  if (exact > 1) {
    m.kind = StringEditMatch::Kind::ambiguous;
    m.count = exact;
    return m;
  }
  const std::string_view old_trim = text::trim(old_string);
  if (count_occurrences(file_text, old_trim) == 1) {
    m.kind = StringEditMatch::Kind::whitespace_fuzzy;
    m.text = replace_span(file_text, file_text.find(old_trim), old_trim.size(), text::trim(new_string));
    return m;
  }
  const Normalized file_plain = normalize_with_origin(file_text);
  const std::string old_plain = normalize_typographic_punctuation(old_string);
  if (count_occurrences(file_plain.text, old_plain) == 1) {
    const size_t at = file_plain.text.find(old_plain);
    const size_t from = file_plain.origin[at];
    const size_t to = file_plain.origin[at + old_plain.size()];
    m.kind = StringEditMatch::Kind::quote_normalized;
    m.text = replace_span(file_text, from, to - from, normalize_typographic_punctuation(new_string));
    return m;
  }
  return m;
}

std::string run_edit_file(const FileToolCall& call) {
  const std::string raw = call_text_arg(call.args, "path");
  const std::string old_string = call_text_arg(call.args, "old_string");
  const std::string new_string = call_text_arg(call.args, "new_string");
  const std::string insert_after = call_text_arg(call.args, "insert_after");
  const std::string insert_before = call_text_arg(call.args, "insert_before");
  const std::string register_module = call_text_arg(call.args, "register_module");
  const std::string anchor_start = call_text_arg(call.args, "anchor_start");
  const std::string anchor_end = call_text_arg(call.args, "anchor_end");
  if (blank(raw) || (old_string.empty() && new_string.empty() && insert_after.empty() && insert_before.empty() &&
                     register_module.empty() && anchor_start.empty())) {
    const bool creating =
        text::ascii_lower(call_text_arg(call.args, "_i")).find("creat") != std::string::npos;
    return std::string("MALFORMED CALL - nothing was edited. edit_file requires {\"path\": ..., \"old_string\": ..., "
                       "\"new_string\": ...}. Fields like \"_i\" are IGNORED - never put the instruction there.") +
           (creating ? " Your intent looks like CREATING a file." : "") +
           " To CREATE a new file, call write_file with {\"path\": ..., \"content\": \"<the complete file>\"} instead.";
  }
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  const fs::path& path = *resolved;
  const std::string shown = path.string();

  std::string module_line;
  if (!blank(register_module)) {
    if (!is_identifier(register_module)) {
      return "Error: register_module must be a Rust identifier like retry_backoff, got " + json(register_module).dump();
    }
    module_line = "mod " + register_module + ";";
  } else if (const std::string_view t = text::trim(new_string);
             t.find('\n') == std::string_view::npos && is_module_declaration_line(t)) {
    module_line = std::string(t);
  }
  enum class Edit { single_module, multi_module, anchor, insert, string } edit;
  const bool has_insert = !insert_after.empty() || !insert_before.empty();
  std::vector<std::string> module_lines;
  if (has_insert && old_string.empty() && anchor_start.empty()) {
    bool all_modules = true;
    for (const auto line : text::split_lines(new_string)) {
      const std::string_view t = text::trim(line);
      if (t.empty()) continue;
      if (!is_module_declaration_line(t)) all_modules = false;
      module_lines.emplace_back(t);
    }
    if (!all_modules) module_lines.clear();
  }
  if (!module_line.empty() && old_string.empty() && !has_insert && anchor_start.empty()) {
    edit = Edit::single_module;
  } else if (!module_lines.empty()) {
    edit = Edit::multi_module;
  } else if (!anchor_start.empty()) {
    edit = Edit::anchor;
  } else if (!insert_after.empty() && !insert_before.empty()) {
    return "Error: use only one of insert_after or insert_before";
  } else if (has_insert) {
    edit = Edit::insert;
  } else if (!old_string.empty()) {
    edit = Edit::string;
  } else {
    return "Error: old_string, anchor_start, insert_after, or insert_before required";
  }

  const auto read = read_for_edit(path);
  if (!read.text) return "Error reading " + shown + ": " + read.error;
  const std::string& file_text = *read.text;
  switch (edit) {
    case Edit::single_module: return single_module(call, path, file_text, module_line);
    case Edit::multi_module:
      if (auto done = multi_module(call, path, file_text, module_lines)) return *done;
      [[fallthrough]];
    case Edit::insert: {
      const bool after = !insert_after.empty();
      return insert_edit(call, path, file_text, after ? insert_after : insert_before, after, new_string);
    }
    case Edit::anchor: return anchor_edit(call, path, file_text, anchor_start, anchor_end, new_string);
    case Edit::string: return string_edit(call, path, file_text, old_string, new_string);
  }
  return "Error: old_string, anchor_start, insert_after, or insert_before required";
}

std::string run_multi_edit(const FileToolCall& call) {
  const auto it = call.args.find("edits");
  if (it == call.args.end() || !it->is_array() || it->empty()) return "Error: edits array is empty or missing";
  std::vector<std::string> lines;
  size_t n = 0;
  for (const auto& edit : *it) {
    ++n;
    const std::string num = std::to_string(n);
    const json args = edit.is_object() ? edit : json::object();
    const std::string raw = call_text_arg(args, "file_path");
    const std::string old_string = call_text_arg(args, "old_string");
    const std::string new_string = call_text_arg(args, "new_string");
    // The path is resolved and confined first: a refused path is said as such.
    Result<fs::path> resolved = fs::path();
    if (!blank(raw)) resolved = resolve_file_tool_path(call.scope, raw);
    if (!resolved) {
      lines.push_back("Edit " + num + ": " + resolved.error().message);
      continue;
    }
    if (resolved->empty() || old_string.empty()) {
      lines.push_back("Edit " + num + ": Error: file_path and old_string are required");
      continue;
    }
    const fs::path& path = *resolved;
    const std::string head = "Edit " + num + " (" + path.string() + "): ";
    const auto read = read_for_edit(path);
    if (!read.text) {
      lines.push_back(head + "Error reading: " + read.error);
      continue;
    }
    const auto match = match_string_edit(*read.text, old_string, new_string);
    const char* kind = nullptr;
    switch (match.kind) {
      case StringEditMatch::Kind::exact: kind = "exact"; break;
      case StringEditMatch::Kind::whitespace_fuzzy: kind = "whitespace-fuzzy"; break;
      case StringEditMatch::Kind::quote_normalized: kind = "quote-normalized"; break;
      case StringEditMatch::Kind::ambiguous:
        lines.push_back(head + "Error: old_string matches " + std::to_string(match.count) +
                        " locations, make it more specific");
        continue;
      case StringEditMatch::Kind::not_found: lines.push_back(head + "Error: old_string not found"); continue;
    }
    const std::string shown = path.string();
    if (auto refused = refuse_shrinking_rewrite(shown, read.text->size(), match.text.size())) {
      lines.push_back(head + *refused);
      continue;
    }
    if (auto refused = check_edit_syntax_regression(shown, *read.text, match.text)) {
      lines.push_back(head + *refused);
      continue;
    }
    if (auto failed = write_edit(call, path, match.text)) {
      lines.push_back(head + "Error writing: " + *failed);
      continue;
    }
    const bool noted = call.edit_notes != nullptr && n <= call.edit_notes->size() && (*call.edit_notes)[n - 1];
    lines.push_back((noted ? *(*call.edit_notes)[n - 1] + "\n" : std::string()) + head + "OK - edited (" + kind + ")");
  }
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

std::string run_apply_patch(const FileToolCall& call) {
  const std::string raw = call_text_arg(call.args, "path");
  // The patch is read first: a patch without hunks is refused as such, whatever its path.
  const auto hunks_in_order = parse_hunks(call_text_arg(call.args, "patch"));
  if (hunks_in_order.empty()) {
    return "[apply_patch] Error: no valid hunks found. Include @@ -N,M +N,M @@ headers with ' '/'+'/'-' prefixed "
           "lines.";
  }
  if (blank(raw)) return "[apply_patch] Error: path is required";
  auto resolved = resolve_file_tool_path(call.scope, raw);
  if (!resolved) return resolved.error().message;
  const fs::path& path = *resolved;
  const std::string shown = path.string();
  const auto read = read_for_edit(path);
  if (!read.text) return "[apply_patch] Error reading " + shown + ": " + read.error;
  const std::string& file_text = *read.text;
  std::vector<std::string> lines;
  for (const auto line : split_at_every_newline(file_text)) lines.emplace_back(line);
  const bool crlf = file_text.find("\r\n") != std::string::npos;
  std::vector<Hunk> hunks = hunks_in_order;
  std::stable_sort(hunks.begin(), hunks.end(), [](const Hunk& a, const Hunk& b) { return a.old_start > b.old_start; });

  for (const Hunk& hunk : hunks) {
    std::vector<std::string_view> view(lines.begin(), lines.end());
    const auto old = hunk.old_side();
    const size_t expected = std::min<size_t>(hunk.old_start == 0 ? 0 : hunk.old_start - 1, view.size());
    size_t at = expected;
    if (!old.empty() && !lines_match_trimmed(view, expected, old)) {
      std::vector<size_t> all;
      for (size_t i = 0; i + old.size() <= view.size(); ++i) {
        if (lines_match_trimmed(view, i, old)) all.push_back(i);
      }
      std::vector<size_t> near;
      for (const size_t i : all) {
        if (i + 10 >= expected && i <= expected + 20) near.push_back(i);
      }
      if (all.size() == 1) {
        at = all[0];
      } else if (all.size() > 1 && near.size() == 1) {
        at = near[0];
      } else if (all.size() > 1) {
        std::string listed;
        for (size_t i = 0; i < all.size() && i < 6; ++i) listed += (i == 0 ? "" : ", ") + std::to_string(all[i] + 1);
        if (all.size() > 6) listed += " and " + std::to_string(all.size() - 6) + " more";
        return patch_refusal_head(shown) + "Hunk " + hunk.header + " matches " + std::to_string(all.size()) +
               " places in the file (lines " + listed +
               "), so which one you meant is ambiguous and the @@ line number does not settle it.\n\nInclude more "
               "surrounding context lines in the hunk, fix the @@ line number, or use replace_lines with the line "
               "numbers read_file showed you.";
      } else {
        size_t diff = 0;
        while (diff < old.size() && expected + diff < view.size() &&
               text::trim(view[expected + diff]) == text::trim(old[diff])) {
          ++diff;
        }
        const std::string file_line = expected + diff < view.size() ? std::string(view[expected + diff])
                                                                   : std::string("<past the end of the file>");
        const std::string wanted = diff < old.size() ? std::string(old[diff]) : std::string();
        const uint64_t e = expected + 1;
        const uint64_t from = e > 8 ? e - 8 : 1;
        const uint64_t to = std::min<uint64_t>(view.size(), e + 7);
        std::string listing;
        for (uint64_t i = from; i <= to; ++i) {
          std::string num = std::to_string(i);
          if (num.size() < 6) num.insert(0, 6 - num.size(), ' ');
          listing += (listing.empty() ? "" : "\n") + num + "| " + std::string(view[i - 1]);
        }
        return patch_refusal_head(shown) + "Hunk " + hunk.header + " does not match the file. It expects " +
               std::to_string(old.size()) + " line(s) starting at line " + std::to_string(e) +
               ", and no other place in the file matches it either.\nLine " + std::to_string(expected + diff + 1) +
               " of the file is:\n       " + file_line + "\nThe patch expected:\n       " + wanted +
               "\n\nThe file right now, lines " + std::to_string(from) + "-" + std::to_string(to) + ":\n" + listing +
               "\n\nRead the file again and build the patch from its current text, or use replace_lines with the line "
               "numbers read_file showed you.";
      }
    }
    std::vector<std::string> updated(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at));
    size_t pos = at;
    for (const auto& [kind, text_line] : hunk.lines) {
      if (kind == '+') {
        updated.push_back(crlf && !text_line.ends_with('\r') ? text_line + "\r" : text_line);
      } else if (kind == ' ') {
        if (pos < lines.size()) updated.push_back(lines[pos]);
        ++pos;
      } else {
        ++pos;
      }
    }
    for (size_t i = pos; i < lines.size(); ++i) updated.push_back(lines[i]);
    lines = std::move(updated);
  }
  std::string new_text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) new_text += '\n';
    new_text += lines[i];
  }
  if (auto refused = refuse_shrinking_rewrite(shown, file_text.size(), new_text.size())) return *refused;
  if (auto refused = check_edit_syntax_regression(shown, file_text, new_text)) return *refused;
  if (new_text == file_text) {
    return "ERROR: apply_patch changed nothing - " + shown +
           " already matches this patch, so the edit you meant to make did not happen. Read the file and write the "
           "patch against its current text.";
  }
  if (auto failed = write_edit(call, path, new_text)) return "[apply_patch] Error writing " + shown + ": " + *failed;
  return "[apply_patch] OK - applied " + std::to_string(hunks.size()) + " hunk(s) to " + shown;
}

std::string run_replace_lines(const FileToolCall& call) { return line_tool(call, "replace_lines", "replace"); }
std::string run_insert_after_line(const FileToolCall& call) { return line_tool(call, "insert_after_line", "insert_after"); }
std::string run_delete_lines(const FileToolCall& call) { return line_tool(call, "delete_lines", "delete"); }

}  // namespace sivo::operator_
