// File name pattern matching.
#include "tools/name_pattern.h"

namespace sivo::tools {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<std::string_view> split_segments(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t slash = s.find('/', start);
    const std::string_view seg = s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
    if (!seg.empty() && seg != ".") out.push_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void expand_into(std::string_view pattern, std::vector<std::string>& out) {
  if (out.size() >= kMaxExpandedPatterns) return;
  size_t open = std::string_view::npos;
  size_t close = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      if (depth == 0 && open == std::string_view::npos) open = i;
      ++depth;
    } else if (pattern[i] == '}' && depth > 0) {
      if (--depth == 0 && open != std::string_view::npos) {
        close = i;
        break;
      }
    }
  }
  if (open == std::string_view::npos || close == std::string_view::npos) {
    out.emplace_back(pattern);
    return;
  }
  const std::string_view inside = pattern.substr(open + 1, close - open - 1);
  std::vector<std::string_view> alternatives;
  size_t start = 0;
  depth = 0;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] == '{') ++depth;
    if (inside[i] == '}' && depth > 0) --depth;
    if (inside[i] == ',' && depth == 0) {
      alternatives.push_back(inside.substr(start, i - start));
      start = i + 1;
    }
  }
  alternatives.push_back(inside.substr(start));
  for (auto alt : alternatives) {
    std::string next(pattern.substr(0, open));
    next.append(alt);
    next.append(pattern.substr(close + 1));
    expand_into(next, out);
    if (out.size() >= kMaxExpandedPatterns) return;
  }
}

// Matches a bracket class starting at pattern[p] == '['; sets `end` past its ']'. False when the
// class is unclosed (then '[' is literal).
bool class_at(std::string_view pattern, size_t p, char c, bool& matched, size_t& end) {
  size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  const size_t first = i;
  size_t close = std::string_view::npos;
  for (size_t k = first; k < pattern.size(); ++k) {
    if (pattern[k] == ']' && k != first) {
      close = k;
      break;
    }
  }
  if (close == std::string_view::npos) return false;
  bool hit = false;
  for (size_t k = first; k < close; ++k) {
    if (k + 2 < close && pattern[k + 1] == '-') {
      const auto lo = static_cast<unsigned char>(pattern[k]);
      const auto hi = static_cast<unsigned char>(pattern[k + 2]);
      const auto v = static_cast<unsigned char>(c);
      hit = hit || (v >= lo && v <= hi);
      k += 2;
    } else {
      hit = hit || lower(pattern[k]) == lower(c);
    }
  }
  matched = hit != negate;
  end = close + 1;
  return true;
}

bool match_from(std::string_view pattern, size_t p, std::string_view name, size_t n) {
  while (p < pattern.size()) {
    const char pc = pattern[p];
    if (pc == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      for (size_t k = n; k <= name.size(); ++k) {
        if (match_from(pattern, p, name, k)) return true;
      }
      return false;
    }
    if (n >= name.size()) return false;
    if (pc == '?') {
      ++p;
      ++n;
      continue;
    }
    if (pc == '[') {
      bool matched = false;
      size_t end = 0;
      if (class_at(pattern, p, name[n], matched, end)) {
        if (!matched) return false;
        p = end;
        ++n;
        continue;
      }
    }
    if (lower(pc) != lower(name[n])) return false;
    ++p;
    ++n;
  }
  return n == name.size();
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> expand_braces(std::string_view pattern) {
  std::vector<std::string> out;
  expand_into(pattern, out);
  return out;
}

bool segment_matches(std::string_view pattern, std::string_view name) {
  return match_from(pattern, 0, name, 0);
}

bool segments_match(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  size_t p = 0, s = 0;
  while (p < pattern.size() && pattern[p] != "**") {
    if (s >= path.size()) return false;
    const bool wild = pattern[p].find_first_of("*?[") != std::string_view::npos;
    if (!(wild ? segment_matches(pattern[p], path[s]) : equal_ignoring_case(pattern[p], path[s])))
      return false;
    ++p;
    ++s;
  }
  if (p == pattern.size()) return s == path.size();
  const std::vector<std::string_view> rest(pattern.begin() + static_cast<long>(p) + 1, pattern.end());
  for (size_t skip = s; skip <= path.size(); ++skip) {
    if (segments_match(rest,
                       std::vector<std::string_view>(path.begin() + static_cast<long>(skip), path.end()))) {
      return true;
    }
  }
  return false;
}

CompiledNamePattern compile_name_pattern(std::string_view pattern, bool anchored) {
  std::vector<std::string> expanded = expand_braces(pattern);
  if (expanded.empty()) expanded.emplace_back(pattern);
  if (expanded.size() > kMaxExpandedPatterns) expanded.resize(kMaxExpandedPatterns);
  CompiledNamePattern set;
  for (std::string p : expanded) {
    while (p.starts_with("./")) p.erase(0, 2);
    while (p.starts_with("/")) p.erase(0, 1);
    if (!anchored && p.find('/') == std::string::npos) p = "**/" + p;
    PatternSegments segments;
    for (auto seg : split_segments(p)) {
      if (seg == ".") continue;
      segments.emplace_back(seg);
    }
    set.push_back(std::move(segments));
  }
  return set;
}

bool pattern_set_matches(const CompiledNamePattern& set, std::string_view relative_path) {
  const auto path = split_segments(relative_path);
  for (const auto& segments : set) {
    const std::vector<std::string_view> view(segments.begin(), segments.end());
    if (segments_match(view, path)) return true;
  }
  return false;
}

}  // namespace sivo::tools
