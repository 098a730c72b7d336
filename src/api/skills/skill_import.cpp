#include "api/skills/skill_import.h"

#include <algorithm>

#include "core/public_fetch.h"
#include "core/text.h"

namespace sivo::api::skills {
namespace {

constexpr std::string_view kRepositoryHost = "github.com";
constexpr std::string_view kRawFileHost = "raw.githubusercontent.com";
constexpr size_t kDisplayNameChars = 80;
constexpr size_t kFallbackDescriptionChars = 320;
constexpr size_t kHtmlHeadBytes = 512;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string strip_quotes(std::string_view value) {
  for (char quote : {'"', '\''}) {
    while (!value.empty() && value.front() == quote) value.remove_prefix(1);
    while (!value.empty() && value.back() == quote) value.remove_suffix(1);
  }
  return std::string(value);
}

// The address's path without query or fragment, split at "/" with empty parts dropped.
std::vector<std::string> path_segments(std::string_view url) {
  const size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  const size_t path_start = rest.find('/');
  if (path_start == std::string_view::npos) return {};
  rest = rest.substr(path_start);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::vector<std::string> segments;
  size_t at = 0;
  while (at <= rest.size()) {
    const size_t slash = rest.find('/', at);
    const std::string_view part = rest.substr(at, slash == std::string_view::npos ? rest.npos : slash - at);
    if (!part.empty()) segments.emplace_back(part);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return segments;
}

std::string joined(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

std::string raw_url(std::string_view path) {
  return "https://" + std::string(kRawFileHost) + "/" + std::string(path);
}

std::optional<std::string> first_heading(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    line = text::trim(line);
    if (!line.starts_with("# ")) continue;
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = text::trim(line);
    if (line.empty()) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

std::optional<std::string> first_plain_line(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    line = text::trim(line);
    if (line.empty() || line.starts_with("---") || line.starts_with("#") || line.starts_with("```") ||
        line.starts_with("-"))
      continue;
    return text::utf8_prefix_chars(line, kFallbackDescriptionChars);
  }
  return std::nullopt;
}

}  // namespace

CheckedImportUrl check_import_url(std::string_view url) {
  const std::string_view trimmed = text::trim(url);
  if (trimmed.empty()) return {std::nullopt, "url required"};
  const size_t scheme_end = trimmed.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return {std::nullopt, "valid https URL required"};
  if (text::ascii_lower(trimmed.substr(0, scheme_end)) != "https")
    return {std::nullopt, "skill imports require https URLs"};
  // Literal addresses and names of this machine are refused here; a name is judged by the fetch
  // once it is resolved, on every redirect too.
  auto screened = screen_url_without_lookup(trimmed, OutboundPolicy{});
  if (!screened) {
    const std::string& why = screened.error();
    if (why.ends_with("are blocked") || why == "missing host")
      return {std::nullopt, "refusing to fetch skill import from local/private host"};
    return {std::nullopt, "valid https URL required"};
  }
  return {screened->url, {}};
}

std::vector<std::string> import_candidates(std::string_view checked_url) {
  std::vector<std::string> candidates;
  const auto screened = screen_url_without_lookup(checked_url, OutboundPolicy{});
  const std::string host = screened ? screened->host : std::string();
  if (host == kRepositoryHost) {
    const std::vector<std::string> parts = path_segments(checked_url);
    if (parts.size() >= 2) {
      const std::string& owner = parts[0];
      std::string repo = parts[1];
      if (repo.ends_with(".git")) repo.resize(repo.size() - 4);
      if (!owner.empty() && !repo.empty()) {
        const std::string base = owner + "/" + repo + "/";
        if (parts.size() > 4 && parts[2] == "blob") {
          candidates.push_back(raw_url(base + parts[3] + "/" + joined(parts, 4)));
        } else if (parts.size() > 3 && parts[2] == "tree") {
          std::string folder = joined(parts, 4);
          if (!folder.empty()) folder += '/';
          for (const char* file : {"SKILL.md", "skill.md"})
            candidates.push_back(raw_url(base + parts[3] + "/" + folder + file));
        } else {
          for (const char* branch : {"main", "master"})
            for (const char* file : {"SKILL.md", "skill.md"})
              candidates.push_back(raw_url(base + branch + "/" + file));
        }
      }
    }
  }
  if (candidates.empty()) candidates.emplace_back(checked_url);
  std::ranges::sort(candidates);
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

std::optional<std::string> frontmatter_field(std::string_view text, std::string_view key) {
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  if (!text.starts_with("---")) return std::nullopt;
  const std::string wanted = text::ascii_lower(key) + ":";
  const std::vector<std::string_view> lines = text::split_lines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = text::trim(lines[i]);
    if (line == "---") return std::nullopt;
    if (!text::ascii_lower(line).starts_with(wanted)) continue;
    std::string value = strip_quotes(text::trim(line.substr(line.find(':') + 1)));
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string skill_slug(std::string_view text) {
  std::string slug;
  bool gap = false;
  for (char c : text) {
    if (is_ascii_alnum(c)) {
      if (gap && !slug.empty()) slug += '_';
      gap = false;
      slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else {
      gap = true;
    }
  }
  return slug;
}

std::optional<std::string> source_refusal(std::string_view body) {
  const std::string decoded = text::lossy_utf8(body);
  // The first bytes, lower-cased; a head that would end inside a character is no head at all.
  std::string head = decoded;
  if (head.size() > kHtmlHeadBytes) {
    head = text::utf8_safe_cut_bytes(decoded, kHtmlHeadBytes);
    if (head.size() != kHtmlHeadBytes) head.clear();
  }
  head = text::ascii_lower(head);
  if (head.find("<html") != std::string::npos || head.find("<!doctype html") != std::string::npos)
    return "fetched HTML instead of a skill manifest";
  if (text::trim(decoded).empty()) return "skill source was empty";
  return std::nullopt;
}

db::Skill imported_skill(std::string_view source_url, std::string_view body) {
  const std::string text = text::lossy_utf8(body);
  std::optional<std::string> name = frontmatter_field(text, "name");
  if (!name) name = frontmatter_field(text, "title");
  if (!name) name = first_heading(text);
  if (!name) {
    // The path's last part as it stands: an address ending in "/" names nothing.
    const std::vector<std::string> parts = path_segments(source_url);
    const std::string_view path = std::string_view(source_url).substr(0, source_url.find_first_of("?#"));
    if (!parts.empty() && !path.ends_with('/') && parts.back() != "SKILL.md" && parts.back() != "skill.md")
      name = parts.back();
  }
  db::Skill skill;
  skill.display_name = text::utf8_prefix_chars(name.value_or("Imported Skill"), kDisplayNameChars);
  const std::string slug = skill_slug(skill.display_name);
  skill.id = slug.empty() ? "imported_skill" : "imported_" + slug;
  skill.name = skill.id;
  const std::string description =
      frontmatter_field(text, "description")
          .value_or(first_plain_line(text).value_or("Imported skill source awaiting review."));
  skill.description =
      std::string(text::trim(description)) + "\n\nImported from " + std::string(source_url) +
      ". It is disabled until reviewed, so it cannot route work or run as an active capability by "
      "accident.";
  skill.triggers = {text::ascii_lower(skill.display_name)};
  skill.pipeline = "operator";
  skill.enabled = false;
  skill.builtin = false;
  skill.steps = {"Review imported SKILL.md/source", "Verify scripts, commands, and external dependencies",
                 "Enable only after the user trusts this add-on"};
  skill.success_rate = 1.0F;
  skill.source_url = std::string(source_url);
  skill.source_type = "url_import";
  skill.import_status = "review_required";
  skill.trust_level = "untrusted";
  return skill;
}

}  // namespace sivo::api::skills
