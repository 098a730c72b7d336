#include "operator/execute/source_sanity.h"

#include <algorithm>
#include <vector>

#include "core/text.h"

namespace sivo::operator_::execute {

namespace {

bool word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

size_t leading_white(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// The line with every character of a quoted string blanked (quotes too) and cut at a comment.
std::string prepared(std::string_view line) {
  std::string out(line);
  char quote = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (quote) {
      out[i] = ' ';
      if (c == '\\' && i + 1 < out.size()) {
        out[++i] = ' ';
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '#') {
      out.resize(i);
      break;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out[i] = ' ';
    }
  }
  return out;
}

// The identifiers of a text: every maximal run that starts with a letter or "_" and goes on with
// letters, digits or "_" (after a leading digit, the run from the first letter on).
std::vector<std::string> identifiers_in(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    if (!word_start(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && word_char(text[j])) ++j;
    out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// A plain assignment "name = …" (or "name: T = …"): its name and where its value starts.
std::optional<std::pair<std::string, size_t>> simple_assignment_target(std::string_view line) {
  constexpr std::string_view kCompound = "!%&*+-/:<=>^|";
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '=') continue;
    if (i + 1 < line.size() && line[i + 1] == '=') {
      ++i;
      continue;
    }
    if (i > 0 && kCompound.find(line[i - 1]) != std::string_view::npos) return std::nullopt;
    std::string_view left = text::trim(line.substr(0, i));
    if (const size_t colon = left.find(':'); colon != std::string_view::npos)
      left = text::trim(left.substr(0, colon));
    if (left.empty() || !word_start(left[0]) || !std::ranges::all_of(left, word_char)) return std::nullopt;
    return std::pair{std::string(left), i + 1};
  }
  return std::nullopt;
}

std::set<std::string> identifier_set(std::string_view source) {
  std::set<std::string> out;
  for (const auto line : text::split_lines(source))
    for (auto& id : identifiers_in(prepared(line))) out.insert(std::move(id));
  return out;
}

bool one_edit_apart(std::string_view a, std::string_view b) {
  if (a.size() == b.size()) {
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
    return differ == 1;
  }
  if (a.size() + 1 == b.size()) std::swap(a, b);
  if (b.size() + 1 != a.size()) return false;
  // `a` is the longer: one character of it is skipped.
  size_t i = 0, j = 0;
  bool skipped = false;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++i, ++j;
    } else if (!skipped) {
      skipped = true;
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::set<std::string> read_before_assignment_set(std::string_view source) {
  const std::vector<std::string_view> lines = text::split_lines(source);
  std::set<std::string> out;
  for (size_t i = 0; i < lines.size();) {
    const std::string_view start = lines[i].substr(leading_white(lines[i]));
    const size_t prefix = start.starts_with("def ") ? 4 : start.starts_with("async def ") ? 10 : 0;
    const std::string_view rest = prefix ? start.substr(prefix) : std::string_view();
    const std::string name(text::trim(rest.substr(0, rest.find('('))));
    if (!prefix || name.empty()) {
      ++i;
      continue;
    }
    const size_t indent = leading_white(lines[i]);
    size_t header_end = i;
    while (header_end < lines.size() && !text::trim(lines[header_end]).ends_with(':')) ++header_end;
    std::string header;
    for (size_t h = i; h <= header_end && h < lines.size(); ++h) header += std::string(lines[h]) + " ";
    size_t body_end = header_end + 1;
    while (body_end < lines.size()) {
      const std::string_view t = text::trim(lines[body_end]);
      if (!t.empty() && !t.starts_with('#') && leading_white(lines[body_end]) <= indent) break;
      ++body_end;
    }
    std::set<std::string> assigned_later, assigned;
    for (size_t b = header_end + 1; b < body_end; ++b)
      if (auto target = simple_assignment_target(prepared(lines[b]))) assigned_later.insert(target->first);
    const size_t open = header.find('('), close = header.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
      const std::string params = header.substr(open + 1, close - open - 1);
      for (size_t from = 0; from <= params.size();) {
        const size_t comma = std::min(params.find(',', from), params.size());
        std::string_view p = text::trim(std::string_view(params).substr(from, comma - from));
        from = comma + 1;
        while (p.starts_with('*')) p.remove_prefix(1);
        p = p.substr(0, std::min(p.find(':'), p.find('=')));
        if (const std::string_view param = text::trim(p); !param.empty()) assigned.emplace(param);
      }
    }
    for (size_t b = header_end + 1; b < body_end; ++b) {
      const std::string line = prepared(lines[b]);
      const auto target = simple_assignment_target(line);
      for (const auto& id : identifiers_in(target ? std::string_view(line).substr(target->second) : line))
        if (assigned_later.contains(id) && !assigned.contains(id)) out.insert(name + ":" + id);
      if (target) assigned.insert(target->first);
    }
    i = std::max(body_end, i + 1);
  }
  return out;
}

std::optional<std::string> source_sanity_findings(std::string_view request, std::string_view path,
                                                  std::string_view baseline, std::string_view current) {
  if (!text::ascii_lower(path).ends_with(".py")) return std::nullopt;
  const std::set<std::string> before = read_before_assignment_set(baseline);
  std::string regressions;
  for (const auto& entry : read_before_assignment_set(current))
    if (!before.contains(entry)) regressions += (regressions.empty() ? "" : ", ") + entry;
  const std::set<std::string> old_ids = identifier_set(baseline);
  const std::string asked = text::ascii_lower(request);
  std::vector<std::string> typos;
  for (const auto& id : identifier_set(current)) {
    if (old_ids.contains(id) || id.size() < 8 || asked.find(text::ascii_lower(id)) != std::string::npos)
      continue;
    for (const auto& existing : old_ids) {
      if (existing.size() < 8 || existing.compare(0, 4, id, 0, 4) != 0) continue;
      if (one_edit_apart(id, existing)) {
        typos.push_back("`" + id + "` is one character from existing `" + existing + "`");
        break;
      }
    }
  }
  std::ranges::sort(typos);
  std::string out;
  if (!regressions.empty()) out = "new local read-before-assignment regression(s): " + regressions;
  if (!typos.empty()) {
    std::string joined;
    for (const auto& t : typos) joined += (joined.empty() ? "" : ", ") + t;
    out += (out.empty() ? "" : "; ") + std::string("new likely identifier typo(s): ") + joined;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace sivo::operator_::execute
