// The declared symbols of a project's source files for the operator's navigation context: a
// line-based scan that knows the declaration keywords of twelve languages, the identifier at the
// start of a text, and the search terms of a request. The language-server client fills the same
// records from a real server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_::code_checks {

struct SourceSymbol {
  std::string name;
  std::string signature;  // the trimmed source line, cut (140 characters static, 180 from a server)
  std::string kind;       // "static" or "lsp"
  uint64_t line = 1;      // 1-based
};

struct SourceFileSymbols {
  std::string path;  // relative to the scanned root, "/" separators
  std::vector<std::string> names;
  std::vector<SourceSymbol> symbols;  // at most 12
  std::string lang;
};

inline constexpr size_t kMaxSymbolsPerFile = 12;

// "py", "rs", "js", "ts", "go", "java", "rb", "c", "cpp", "cs", "php", "swift"; nothing for other
// extensions (compared lower-cased, without the dot).
std::optional<std::string> language_of_extension(std::string_view extension);
// The run of letters, digits and "_" at the start (after white space) when it is longer than one
// byte and begins with "_" or a letter.
std::optional<std::string> leading_identifier(std::string_view text);
// The dependency, build and tool folders a scan never enters (exact names).
bool is_skipped_source_folder(std::string_view name);
// The declarations of up to 800 files under `root`, twelve per file at most.
std::vector<SourceFileSymbols> extract_source_symbols(const std::filesystem::path& root);

}  // namespace sivo::operator_::code_checks
