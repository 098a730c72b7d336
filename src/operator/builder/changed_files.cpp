#include "operator/builder/changed_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "operator/text/request/words.h"

namespace sivo::operator_::builder {

namespace fs = std::filesystem;

std::vector<std::string> request_keywords(std::string_view text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !std::isalnum(static_cast<unsigned char>(text[i]))) ++i;
    size_t end = i;
    while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
    if (end - i >= 4) words.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

bool stem_matches_request_word(std::string_view path, const std::vector<std::string>& words) {
  const std::string name = fs::path(std::string(path)).filename().string();
  if (name.empty()) return false;
  const size_t dot = name.rfind('.');
  const std::string stem = text::ascii_lower(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
  if (stem.empty()) return false;
  return std::ranges::any_of(words, [&](const std::string& word) {
    return stem == word || stem + "s" == word || word + "s" == stem;
  });
}

std::vector<std::string> order_changed_files(std::string_view request, const std::vector<std::string>& changed,
                                             std::chrono::system_clock::time_point run_start) {
  struct Entry {
    std::string path;
    std::optional<std::chrono::system_clock::time_point> modified;
    bool named = false;
  };
  const std::vector<std::string> words = request_keywords(text::ascii_lower(request));
  std::vector<Entry> kept;
  for (const std::string& path : changed) {
    std::error_code ec;
    const fs::file_time_type stamp = fs::last_write_time(path, ec);
    std::optional<std::chrono::system_clock::time_point> modified;
    if (!ec)
      modified = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(stamp));
    if (modified && *modified < run_start) {
      log::out("[operator] " + path + " listed as changed but untouched since the run began; dropped");
      continue;
    }
    kept.push_back(Entry{path, modified, stem_matches_request_word(path, words)});
  }
  std::ranges::stable_sort(kept, [](const Entry& a, const Entry& b) {
    if (a.named != b.named) return a.named;
    if (a.modified.has_value() != b.modified.has_value()) return a.modified.has_value();
    return a.modified && *a.modified > *b.modified;
  });
  std::vector<std::string> out;
  for (Entry& e : kept) out.push_back(std::move(e.path));
  return out;
}

}  // namespace sivo::operator_::builder
