#include "operator/code_search/glob_filter.h"

#include <algorithm>

#include "core/text.h"
#include "operator/text/path_forms.h"

namespace sivo::operator_ {
namespace {

constexpr size_t kMaxAlternatives = 64;

// Expands the first brace group, recursively, into at most 64 patterns; a group that never
// closes leaves the pattern as it is (its braces are then plain characters).
void expand_braces(const std::string& pattern, std::vector<std::string>& out) {
  if (out.size() >= kMaxAlternatives) return;
  const size_t open = pattern.find('{');
  if (open == std::string::npos) {
    out.push_back(pattern);
    return;
  }
  int depth = 0;
  size_t close = std::string::npos;
  std::vector<size_t> commas;
  for (size_t i = open; i < pattern.size(); ++i) {
    if (pattern[i] == '{') ++depth;
    if (pattern[i] == '}' && --depth == 0) {
      close = i;
      break;
    }
    if (pattern[i] == ',' && depth == 1) commas.push_back(i);
  }
  if (close == std::string::npos) {
    out.push_back(pattern);
    return;
  }
  const std::string head = pattern.substr(0, open), tail = pattern.substr(close + 1);
  size_t start = open + 1;
  commas.push_back(close);
  for (const size_t end : commas) {
    expand_braces(head + pattern.substr(start, end - start) + tail, out);
    start = end + 1;
  }
}

char folded(char c, bool ignore_case) {
  return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool class_matches(std::string_view cls, char c, size_t& consumed, bool ignore_case) {
  // cls starts after '['; returns whether c is in the class and how many chars the class spans.
  size_t i = 0;
  bool negate = false;
  if (i < cls.size() && (cls[i] == '!' || cls[i] == '^')) {
    negate = true;
    ++i;
  }
  bool hit = false;
  const size_t first = i;
  for (; i < cls.size(); ++i) {
    if (cls[i] == ']' && i > first) {
      consumed = i + 1;
      return hit != negate;
    }
    if (i + 2 < cls.size() && cls[i + 1] == '-' && cls[i + 2] != ']') {
      if (c >= cls[i] && c <= cls[i + 2]) hit = true;
      i += 2;
    } else if (folded(cls[i], ignore_case) == folded(c, ignore_case)) {
      hit = true;
    }
  }
  consumed = 0;  // unterminated: '[' is literal
  return false;
}

bool segment_matches(std::string_view pat, std::string_view name, bool ignore_case) {
  size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = p++;
      star_n = n;
      continue;
    }
    if (p < pat.size()) {
      if (pat[p] == '?') {
        ++p;
        ++n;
        continue;
      }
      if (pat[p] == '[') {
        size_t consumed = 0;
        const bool hit = class_matches(pat.substr(p + 1), name[n], consumed, ignore_case);
        if (consumed > 0) {
          if (hit) {
            p += consumed + 1;
            ++n;
            continue;
          }
        } else if (name[n] == '[') {
          ++p;
          ++n;
          continue;
        }
      } else if (pat[p] == '\\' && p + 1 < pat.size() &&
                 folded(pat[p + 1], ignore_case) == folded(name[n], ignore_case)) {
        p += 2;
        ++n;
        continue;
      } else if (folded(pat[p], ignore_case) == folded(name[n], ignore_case)) {
        ++p;
        ++n;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    n = ++star_n;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool segments_match(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path,
                    size_t ni, bool ignore_case) {
  if (pi == pat.size()) return ni == path.size();
  if (pat[pi] == "**") {
    for (size_t k = ni; k <= path.size(); ++k) {
      if (segments_match(pat, pi + 1, path, k, ignore_case)) return true;
    }
    return false;
  }
  if (ni == path.size()) return false;
  return segment_matches(pat[pi], path[ni], ignore_case) &&
         segments_match(pat, pi + 1, path, ni + 1, ignore_case);
}

}  // namespace

std::optional<GlobFilter> compile_glob_filter(std::string_view pattern, bool anchored, GlobCase letters) {
  std::string p(text::trim(pattern));
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.starts_with("./")) p.erase(0, 2);
  while (p.starts_with("/")) p.erase(0, 1);
  if (p.empty()) return std::nullopt;
  std::vector<std::string> expanded;
  expand_braces(p, expanded);
  GlobFilter filter;
  filter.ignore_case = letters == GlobCase::ascii_insensitive;
  for (auto& alt : expanded) {
    while (alt.starts_with("./")) alt.erase(0, 2);
    while (alt.starts_with("/")) alt.erase(0, 1);
    if (alt.find('/') == std::string::npos && !anchored) alt = "**/" + alt;
    filter.alternatives.push_back(path_segments(alt));
  }
  return filter;
}

bool glob_filter_matches(const GlobFilter& filter, std::string_view relative_path) {
  const auto path = path_segments(relative_path);
  for (const auto& alt : filter.alternatives) {
    if (segments_match(alt, 0, path, 0, filter.ignore_case)) return true;
  }
  return false;
}

std::vector<IgnoreRule> parse_ignore_rules(std::string_view text_value) {
  std::vector<IgnoreRule> rules;
  for (auto line : text::split_lines(text_value)) {
    line = text::trim(line);
    if (line.empty() || line.starts_with("#")) continue;
    IgnoreRule rule;
    if (line.starts_with("!")) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with("/")) rule.folder_only = true;
    while (line.ends_with("/")) line.remove_suffix(1);
    rule.anchored = line.find('/') != std::string_view::npos;
    while (line.starts_with("/")) line.remove_prefix(1);
    auto glob = compile_glob_filter(line, rule.anchored);
    if (!glob) continue;
    rule.glob = std::move(*glob);
    rules.push_back(std::move(rule));
  }
  return rules;
}

IgnoreVerdict ignore_rules_verdict(const std::vector<IgnoreRuleSet>& stack, std::string_view relative_path,
                                   bool is_folder) {
  IgnoreVerdict verdict = IgnoreVerdict::no_match;
  for (const auto& set : stack) {
    std::string_view rel = relative_path;
    if (!set.folder.empty()) {
      if (!(rel.starts_with(set.folder) && rel.size() > set.folder.size() && rel[set.folder.size()] == '/'))
        continue;
      rel.remove_prefix(set.folder.size() + 1);
    }
    for (const auto& rule : set.rules) {
      if (rule.folder_only && !is_folder) continue;
      if (glob_filter_matches(rule.glob, rel))
        verdict = rule.negated ? IgnoreVerdict::not_ignored : IgnoreVerdict::ignored;
    }
  }
  return verdict;
}

}  // namespace sivo::operator_
