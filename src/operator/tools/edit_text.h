// The text side of the operator's edit tools: the pure routines that turn a file's current text
// and an edit into the new text or a refusal the model can act on (line edits by number, the two
// guards every edit passes — a shrink guard and a syntax-regression guard — line anchors, Rust
// module registration and typographic punctuation). Nothing here touches a file, except that the
// Python syntax check runs the interpreter on the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivo::operator_ {

// Either the new text or the refusal.
struct EditOutcome {
  std::optional<std::string> text;
  std::string error;
};

// A large file (over 8192 bytes) cut below a quarter of its size is refused with a text naming
// the sizes and the share removed.
std::optional<std::string> refuse_shrinking_rewrite(std::string_view path, uint64_t old_len,
                                                    uint64_t new_len);

// Refuses an edit that makes a parsing file unparsable (JSON, JavaScript and TypeScript, Python;
// other kinds never). A file
// that was broken before is never blocked; a checker that cannot run lets the edit pass.
std::optional<std::string> check_edit_syntax_regression(std::string_view path, std::string_view old_text,
                                                        std::string_view new_text);

// A str_replace of the build loop: the new text and how it matched ("exact-unique" or
// "whitespace-flexible-unique"), or the refusal, which always carries the current content.
struct StrReplaceOutcome {
  std::optional<std::string> text;
  std::string match_kind;
  std::string error;
};
StrReplaceOutcome apply_str_replace(std::string_view text, std::string_view old_string,
                                    std::string_view new_string, std::string_view path);
// The numbered excerpt of the current text (at most 160 lines and about 6000 bytes, centred
// before the old_string's longest line when the file is long) that every refusal carries.
std::string current_content_hint(std::string_view text, std::string_view old_string, std::string_view path);
// A file over 8192 bytes left with less than a quarter of its bytes is refused.
std::optional<std::string> refuse_shrinking_str_replace(std::string_view text, std::string_view old_string,
                                                        std::string_view path, uint64_t new_len);
// The one window of consecutive lines that equals old_string's lines after trimming each,
// replaced by new_string (its trailing "\n" removed); none unless exactly one window matches.
std::optional<std::string> apply_whitespace_flexible_replace(std::string_view text,
                                                             std::string_view old_string,
                                                             std::string_view new_string);

// The text split at every "\n": a final "\n" gives a last empty line, "" is one empty line, and
// a "\r" stays part of its line.
std::vector<std::string_view> split_at_every_newline(std::string_view text);

// Line edits by 1-based number on the text split at "\n" (a final "\n" gives a last empty line):
// op "replace", "insert_after" or "delete".
EditOutcome apply_line_edit(std::string_view text, std::string_view op, uint64_t first, uint64_t last,
                            std::string_view content);

// Lines max(1, n-6)..min(total, n+6), each as its number right-aligned in 5 columns and "| ".
std::string numbered_context_lines(const std::vector<std::string_view>& lines, uint64_t total, uint64_t n);

// The result with the note and a newline in front, unless there is no note or the result begins
// with "Error" or "BLOCKED".
std::string prepend_tool_note(std::string result, const std::optional<std::string>& note);

// "12#KP" -> {12, "KP"}; nothing unless the text splits at "#" into a number and one more part.
std::optional<std::pair<uint64_t, std::string>> parse_line_anchor(std::string_view text);

// True when the text has an n-th line (1-based, as read_file shows it) whose tag equals `tag`.
bool line_anchor_matches(std::string_view text, uint64_t n, std::string_view tag);

// Curly double and single quotes to straight ones, en dash to "-", em dash to "--".
std::string normalize_typographic_punctuation(std::string_view text);

// The source with the declaration inserted after its last top-level `mod x;` line (never after a
// `mod tests`); the source unchanged when the declaration is already a line of it; nothing when
// it has no module line to anchor on.
std::optional<std::string> insert_rust_module_declaration(std::string_view source,
                                                          std::string_view declaration);

// " Usable module anchors from this file include: a | b" (the first 24 module lines), or "".
std::string module_anchor_hint(std::string_view source);
// The first 24 top-level module lines of the source ("mod x;", never "mod tests"), as written.
std::vector<std::string> module_anchor_lines(std::string_view source);

// True for "mod name;" with a non-empty name of ASCII letters, digits and "_".
bool is_module_declaration_line(std::string_view line);

}  // namespace sivo::operator_
