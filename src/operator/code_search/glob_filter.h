// Glob filters for file searches: brace groups expanded, "**" for any number of folders, "*" and
// "?" within one path segment, character classes (ranges by code point); a pattern without "/"
// matches at any depth unless anchored. Also the ".gitignore" rule sets of the built-in walks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sivo::operator_ {

struct GlobFilter {
  std::vector<std::vector<std::string>> alternatives;  // each a list of path segments
  bool ignore_case = false;                            // ASCII letters match either case
};

// File names the tools look for match ASCII letters in either case; ".gitignore" rules keep git's
// exact case.
enum class GlobCase { exact, ascii_insensitive };

// At most 64 alternatives; a brace group that never closes is kept as plain characters. Nothing
// when the pattern is empty.
std::optional<GlobFilter> compile_glob_filter(std::string_view pattern, bool anchored,
                                              GlobCase letters = GlobCase::exact);
// `relative_path` uses "/" separators.
bool glob_filter_matches(const GlobFilter& filter, std::string_view relative_path);

struct IgnoreRule {
  GlobFilter glob;
  bool folder_only = false;
  bool negated = false;
  bool anchored = false;
};

struct IgnoreRuleSet {
  std::string folder;  // relative folder of the .gitignore ("" at the top)
  std::vector<IgnoreRule> rules;
};

// The rules of one ".gitignore" text.
std::vector<IgnoreRule> parse_ignore_rules(std::string_view text);

enum class IgnoreVerdict { no_match, ignored, not_ignored };
IgnoreVerdict ignore_rules_verdict(const std::vector<IgnoreRuleSet>& stack, std::string_view relative_path,
                                   bool is_folder);

}  // namespace sivo::operator_
