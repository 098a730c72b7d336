#include "operator/text/exact_content_check.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/exact_content.h"
#include "operator/text/file_intent.h"
#include "operator/text/internal_systems.h"
#include "operator/text/path_forms.h"
#include "operator/text/small_text.h"
#include "operator/text/tool_call_paths.h"

namespace sivo::operator_ {

namespace {

namespace fs = std::filesystem;

// Files that cannot be compared as text: they only have to exist with real bytes.
constexpr std::array<std::string_view, 25> kMediaExtensions = {
    "png", "jpg", "jpeg", "webp", "gif", "bmp",  "ico", "tiff", "avif", "svg", "mp4",  "webm", "mov",
    "wav", "mp3", "ogg",  "flac", "glb", "gltf", "obj", "stl",  "ply",  "fbx", "usdz", "pdf"};

constexpr std::array<std::string_view, 11> kTagOpeners = {
    "<body", "<main", "<section", "<article", "<div", "<canvas", "<script", "<h1", "<p", "<form", "<button"};

// A media file smaller than this holds no real picture or sound.
constexpr uintmax_t kMediaMinBytes = 64;

// The page shows the words a demand names; a demand whose words are only quotes and punctuation
// names none, and no page shows them.
bool shows_visible_text(std::string_view page, std::string_view content) {
  const std::string visible = expected_visible_text(content);
  return !visible.empty() && contains(page, visible);
}

std::optional<std::string> read_utf8(const fs::path& path) {
  std::optional<std::string> text = read_whole_file(path);
  if (!text || !text::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

std::string_view without_trailing_line_feeds(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

bool is_media_path(std::string_view path) {
  return std::ranges::find(kMediaExtensions, lower_file_extension(path)) != kMediaExtensions.end();
}

struct Places {
  const ExactContentPlaces& given;
  std::string expanded(std::string_view path) const { return expand_home_path(path, given.home); }
  std::string landed(std::string_view path) const {
    return given.landed ? given.landed(path) : std::string(path);
  }
};

// A page step: the file looks like a page and shows the step's content, where it demands one.
bool page_holds(const fs::path& path, const std::optional<std::string>& content) {
  const std::optional<std::string> page = read_utf8(path);
  if (!page || !looks_like_html(*page)) return false;
  return !content || contains(*page, *content) || shows_visible_text(*page, *content);
}

std::optional<ExactContentTarget> verify_several(std::string_view request,
                                                 const std::vector<std::string>& mentions,
                                                 const std::vector<std::string>& written,
                                                 const Places& places) {
  std::set<std::string> seen;
  for (const ExactContentStep& step : split_request_steps(request)) {
    const std::string expanded = places.expanded(step.path);
    seen.insert(expanded);
    seen.insert(step.path);
    const std::string on_disk = places.landed(expanded);
    if (!was_written_or_exists(on_disk, written)) return std::nullopt;
    if (is_html_extension(expanded)) {
      if (!page_holds(on_disk, step.content)) return std::nullopt;
    } else if (step.content && !file_matches_content(on_disk, *step.content)) {
      return std::nullopt;
    }
  }
  std::string target;
  for (const std::string& mention : mentions) {
    const std::string expanded = places.expanded(mention);
    if (!seen.contains(mention) && !seen.contains(expanded) &&
        !was_written_or_exists(places.landed(expanded), written))
      return std::nullopt;
    target += (target.empty() ? "" : ", ") + mention;
  }
  return ExactContentTarget{.target = std::move(target), .expected = {}};
}

std::optional<ExactContentTarget> verify_one(std::string_view request,
                                             const std::vector<std::string>& written, const Places& places) {
  const std::optional<std::string> mention = extract_path_mentions(request);
  if (!mention) return std::nullopt;
  const std::string path = places.expanded(*mention);
  const std::string on_disk = places.landed(path);
  if (is_media_path(path)) {
    const bool recorded = std::ranges::any_of(written, [&](const std::string& w) {
      return !w.empty() && (w == on_disk || w.ends_with(on_disk) || on_disk.ends_with(w));
    });
    std::error_code ec;
    const uintmax_t size = fs::file_size(on_disk, ec);
    if (!recorded || ec || size < kMediaMinBytes) return std::nullopt;
    return ExactContentTarget{.target = path, .expected = {}};
  }
  const std::optional<std::string> content = extract_exact_content(request);
  if (!content) return std::nullopt;
  const std::string expected = trim_trailing_instructions(*content).value_or(*content);
  if (!was_written_or_exists(on_disk, written)) return std::nullopt;
  const std::optional<std::string> text = read_utf8(on_disk);
  if (!text) return std::nullopt;
  bool verified = false;
  if (is_html_extension(path)) {
    verified = looks_like_html(*text) && (contains(*text, expected) || contains(*text, *content) ||
                                          shows_visible_text(*text, expected));
  } else {
    const std::string_view cut = without_trailing_line_feeds(*text);
    verified = *text == expected || cut == expected || *text == *content || cut == *content;
  }
  if (!verified) return std::nullopt;
  return ExactContentTarget{.target = path, .expected = expected};
}

}  // namespace

std::optional<ExactContentTarget> verify_exact_content_file(std::string_view request,
                                                            const std::vector<std::string>& written,
                                                            const ExactContentPlaces& places) {
  const Places where{places};
  const std::vector<std::string> mentions = extract_path_mentions_trimmed(request);
  if (mentions.size() >= 2) return verify_several(request, mentions, written, where);
  return verify_one(request, written, where);
}

bool was_written_or_exists(std::string_view path, const std::vector<std::string>& written) {
  if (std::ranges::any_of(written, [&](const std::string& w) { return w == path || w.ends_with(path); }))
    return true;
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool file_matches_content(const fs::path& path, std::string_view content) {
  const std::optional<std::string> text = read_utf8(path);
  return text && (*text == content || without_trailing_line_feeds(*text) == content);
}

bool looks_like_html(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  if (!contains(lower, "<!doctype") && !contains(lower, "<html")) return false;
  if (std::ranges::none_of(kTagOpeners, [&](std::string_view tag) { return contains(lower, tag); }))
    return false;
  return std::ranges::count(text, '<') >= 3;
}

}  // namespace sivo::operator_
