// Line-based reading of a source file in the languages the single-file fix loop edits (Python,
// Rust, JavaScript/TypeScript, Go): its code lines, the symbols and constants it declares with
// their lines, how its identifiers are named, how a name is composed in a style, and which part
// of a task text is the instruction. No parser: every rule works on trimmed lines and prefixes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::code_checks {

enum class SourceLanguage { python, rust, javascript, go, other };

// .py; .rs; .js .jsx .mjs .cjs .ts .tsx .mts .cts; .go (lower-cased).
SourceLanguage source_language_of_path(std::string_view path);

struct CodeLine {
  uint64_t number = 1;  // 1-based
  std::string text;     // trimmed, never empty
};

// A declared symbol: kind 0 a function (method, function-valued binding), 1 a type.
struct CodeSymbol {
  std::string name;
  uint64_t line = 1;
  int kind = 0;
};

struct SourceConstant {
  uint64_t line = 1;
  std::string name;
};

// Naming styles: 0 snake_case, 1 camelCase, 2 PascalCase, 3 upper snake case, 4 unknown.
inline constexpr int kStyleUnknown = 4;

std::vector<CodeLine> code_lines(std::string_view text, SourceLanguage language);
std::vector<CodeSymbol> symbols_of(std::string_view text, SourceLanguage language);
std::vector<SourceConstant> constants_of(std::string_view text, SourceLanguage language);
// The line of the first symbol named exactly `name`, else of the first such constant.
std::optional<uint64_t> symbol_line(std::string_view text, SourceLanguage language, std::string_view name);
// The comment block at the top of the text.
std::vector<std::string> leading_comment_lines(std::string_view text);
// The task text without the fix loop's "In the file X," opening and "Edit only that file" tail.
std::string instruction_core(std::string_view task);
int classify_naming_style(std::string_view identifier);
// "snake_case", "camelCase", "PascalCase", "SCREAMING_SNAKE"; empty for the unknown style.
std::string_view naming_style_name(int style);
std::string compose_name(const std::vector<std::string>& parts, int style);
std::vector<std::string> identifier_parts(std::string_view identifier);
size_t count_shared_parts(std::string_view identifier, const std::vector<std::string>& words);
bool is_upper_snake_name(std::string_view name);
// An ASCII letter, "_" or "$" first, then letters, digits, "_" or "$".
bool is_script_identifier(std::string_view text);

}  // namespace sivo::operator_::code_checks
