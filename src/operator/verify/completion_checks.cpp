#include "operator/verify/completion_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "core/text.h"
#include "core/whole_file.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::verify {

namespace fs = std::filesystem;

namespace {

bool ends_with_picture(std::string_view lower) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg"})
    if (lower.ends_with(ext)) return true;
  return false;
}
bool names_remote_or_inline(std::string_view cleaned) {
  for (std::string_view p : {"http://", "https://", "data:", "mailto:", "javascript:"})
    if (cleaned.starts_with(p)) return true;
  return false;
}
fs::path beside(const fs::path& page, const std::string& cleaned) {
  const fs::path ref(cleaned);
  if (ref.is_absolute()) return ref;
  return (page.has_parent_path() ? page.parent_path() : fs::path(".")) / ref;
}

}  // namespace

// The src= and href= values in either quote, then the insides of every CSS url( ... ).
std::vector<std::string> attribute_and_css_references(std::string_view page) {
  std::vector<std::string> refs;
  collect_attribute_references(page, "src=\"", '"', refs);
  collect_attribute_references(page, "src='", '\'', refs);
  collect_attribute_references(page, "href=\"", '"', refs);
  collect_attribute_references(page, "href='", '\'', refs);
  collect_css_url_references(page, refs);
  return refs;
}

void collect_attribute_references(std::string_view text, std::string_view prefix, char quote,
                                  std::vector<std::string>& out) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find(prefix, at);
    if (start == std::string_view::npos) return;
    const size_t open = start + prefix.size();
    const size_t close = text.find(quote, open);
    if (close == std::string_view::npos) return;
    out.emplace_back(text.substr(open, close - open));
    at = close + 1;
  }
}

void collect_css_url_references(std::string_view text, std::vector<std::string>& out) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find("url(", at);
    if (start == std::string_view::npos) return;
    const size_t open = start + 4;
    const size_t close = text.find(')', open);
    if (close == std::string_view::npos) return;
    std::string_view inside = text::trim(text.substr(open, close - open));
    for (char q : {'"', '\''}) {
      while (inside.starts_with(q)) inside.remove_prefix(1);
      while (inside.ends_with(q)) inside.remove_suffix(1);
    }
    out.emplace_back(inside);
    at = close + 1;
  }
}

void collect_quoted_picture_paths(std::string_view text, char quote, std::vector<std::string>& out) {
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (open == std::string_view::npos) {
      open = i;
      continue;
    }
    const std::string_view inside = text.substr(open + 1, i - open - 1);
    open = std::string_view::npos;
    if (inside.empty()) continue;
    const std::string lower = text::ascii_lower(inside);
    if (contains_any(lower, {".png", ".jpg", ".jpeg", ".webp", ".gif", ".svg"})) out.emplace_back(inside);
  }
}

std::string clean_asset_reference(std::string_view reference) {
  std::string_view r = text::trim(reference);
  if (r.starts_with("./")) r.remove_prefix(2);
  const size_t cut = r.find_first_of("?#");
  if (cut != std::string_view::npos) r = r.substr(0, cut);
  return std::string(r);
}

bool is_local_picture_reference(std::string_view reference) {
  const std::string cleaned = clean_asset_reference(reference);
  if (cleaned.empty() || cleaned.starts_with('#') || names_remote_or_inline(cleaned)) return false;
  return ends_with_picture(text::ascii_lower(cleaned));
}

std::vector<std::string> promise_stems(std::string_view lower_item) {
  static const std::set<std::string_view> stop = {
      "with", "that", "this", "from", "into", "button", "buttons", "control", "controls", "the",
      "and",  "for",  "each", "when", "user", "cell",   "cells",   "grid",    "game",     "board"};
  std::vector<std::string> stems;
  std::string word;
  auto flush = [&] {
    if (word.size() > 3 && !stop.contains(word)) stems.push_back(word.substr(0, 5));
    word.clear();
  };
  for (char c : lower_item) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      word += c;
    else
      flush();
  }
  flush();
  return stems;
}

PromisedItems split_promised_items(const std::vector<std::string>& items, std::string_view content) {
  const std::string lower = text::ascii_lower(content);
  PromisedItems out;
  for (const auto& item : items) {
    const auto stems = promise_stems(text::ascii_lower(item));
    const bool present = stems.empty() || std::any_of(stems.begin(), stems.end(), [&](const std::string& s) {
                           return contains(lower, s);
                         });
    (present ? out.present : out.missing).push_back(item);
  }
  return out;
}

std::vector<std::string> list_completion_shortfalls(std::string_view page, const fs::path& path,
                                                    const CompletionFacts& facts) {
  const std::string l = text::ascii_lower(page);
  std::vector<std::string> out;
  if (page.size() < 12000 && facts.whole_project) out.emplace_back("substantial complete artifact");
  if (facts.real_time_3d && !contains_any(l, {"three.module", "import * as three", "from 'three'",
                                              "from \"three\"", "new three.webglrenderer", "webglrenderer",
                                              "getcontext('webgl", "getcontext(\"webgl", "webgpu"}))
    out.emplace_back("real 3D renderer (Three.js/WebGL or equivalent)");
  if (facts.interactive &&
      !contains_any(l, {"addeventlistener", "onclick", "onkeydown", "onpointerdown", "onsubmit", "oninput",
                        "<button", "<input", "<select", "<textarea"}))
    out.emplace_back("any way for a person to act on it - no event listener, handler or control");
  if (facts.keeps_moving &&
      !contains_any(l, {"requestanimationframe", "setinterval", "settimeout", "@keyframes", "animation:"}))
    out.emplace_back("anything that keeps it moving once it starts - no animation loop and no timer");
  const size_t subjects = facts.picture_subjects.size();
  if (subjects >= 2) {
    std::vector<std::string> refs = attribute_and_css_references(page);
    collect_quoted_picture_paths(page, '"', refs);
    collect_quoted_picture_paths(page, '\'', refs);
    std::erase_if(refs, [](const std::string& r) { return !is_local_picture_reference(r); });
    sort_unique(refs);
    if (refs.size() < subjects)
      out.push_back(fmt::format("{} separate pictures, one per thing asked for (the page points at {})",
                                subjects, refs.size()));
    std::set<std::string> distinct;
    for (const auto& r : refs)
      if (auto bytes = read_whole_file(beside(path, clean_asset_reference(r))))
        distinct.insert(std::move(*bytes));
    if (!distinct.empty() && distinct.size() < subjects)
      out.push_back(fmt::format("{} pictures that actually differ (found {})", subjects, distinct.size()));
  }
  for (const auto& missing : split_promised_items(facts.expected_features, page).missing)
    out.push_back("promised at the start of this run: " + missing);
  sort_unique(out);
  return out;
}

std::vector<std::string> missing_local_asset_references(std::string_view page, const fs::path& path) {
  std::vector<std::string> refs = attribute_and_css_references(page);
  sort_unique(refs);
  const fs::path base = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::vector<std::string> missing;
  for (const auto& r : refs) {
    const std::string cleaned = clean_asset_reference(r);
    if (cleaned.empty() || cleaned.starts_with('#') || cleaned.starts_with('/') ||
        names_remote_or_inline(cleaned))
      continue;
    if (!cleaned.starts_with("assets/") && !cleaned.starts_with("images/")) continue;
    std::error_code ec;
    if (!fs::exists(base / cleaned, ec) || ec) missing.push_back(r);
  }
  return missing;
}

}  // namespace sivo::operator_::verify
