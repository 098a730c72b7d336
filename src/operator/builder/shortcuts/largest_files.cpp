#include "operator/builder/shortcuts/largest_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "operator/text/file_intent.h"
#include "operator/text/path_forms.h"
#include "operator/text/reply_shapes.h"
#include "core/text_scan.h"

namespace sivo::operator_::shortcuts {

namespace fs = std::filesystem;

namespace {

using sivo::text::contains;

// A character of a script written without spaces (CJK ideographs, kana, Hangul) ends a word too.
bool is_spaceless_script(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FFFF);
}

// The words of the text, split at white space and at characters of spaceless scripts.
std::vector<std::string_view> count_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0, i = 0;
  auto cut = [&](size_t end, size_t next) {
    if (end > start) words.push_back(text.substr(start, end - start));
    start = next;
  };
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    char32_t cp = c;
    if (c >= 0xF0 && i + 3 < text.size()) {
      len = 4;
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) |
           (text[i + 3] & 0x3Fu);
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      len = 3;
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      len = 2;
    }
    if (std::isspace(c) || is_spaceless_script(cp)) cut(i, i + len);
    i += len;
  }
  cut(text.size(), text.size());
  return words;
}

}  // namespace

uint32_t largest_files_count(std::string_view request) {
  for (std::string_view word : count_words(request)) {
    const size_t first = word.find_first_of("0123456789");
    if (first == std::string_view::npos) continue;
    const size_t last = word.find_last_of("0123456789");
    const std::string_view span = word.substr(first, last - first + 1);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(span.data(), span.data() + span.size(), value);
    if (ec == std::errc() && end == span.data() + span.size() && value >= 1 && value <= 50)
      return static_cast<uint32_t>(value);
  }
  return 3;
}

Result<std::vector<SizedFile>> largest_direct_files(const fs::path& folder, uint32_t count) {
  std::vector<SizedFile> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    std::error_code kind;
    if (it->is_symlink(kind) || it->is_directory(kind)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty()) continue;
    std::error_code size_ec;
    const uint64_t size = it->file_size(size_ec);
    files.push_back({size_ec ? 0 : size, name});
  }
  std::ranges::sort(files, [](const SizedFile& a, const SizedFile& b) {
    return a.size != b.size ? a.size > b.size : a.name < b.name;
  });
  if (files.size() > count) files.resize(count);
  return files;
}

std::string largest_files_listing(std::string_view folder, const std::vector<SizedFile>& files) {
  if (files.empty()) return fmt::format("No direct files found in {}.", folder);
  std::string out = fmt::format("Yep - here are the {} biggest direct files in {}:", files.size(), folder);
  for (size_t i = 0; i < files.size(); ++i)
    out += fmt::format("\n{}. {} - {} bytes", i + 1, files[i].name, files[i].size);
  return out;
}

bool largest_files_trigger(const ShortcutRequest& r) {
  const std::string_view l = r.lower;
  return (contains(l, "largest") || contains(l, "biggest") || contains(l, "top ")) && contains(l, "file") &&
         (contains(l, "size") || contains(l, "largest") || contains(l, "biggest")) &&
         first_path_mention(r.core, r.home).has_value();
}

boost::asio::awaitable<std::optional<OperatorResult>> run_largest_files(ShortcutScope scope) {
  const ShortcutRequest& r = scope.request;
  const std::optional<std::string> named = first_path_mention(r.core, r.home);
  if (!named) co_return std::nullopt;
  const std::string folder = expand_home_path(*named, r.home);
  const uint32_t count = largest_files_count(r.core);
  emit_thinking(scope, "Checking file sizes in " + folder + ".");
  emit(scope, {{"type", "tool_call"},
               {"tool", "list_files"},
               {"description", "Read direct child file sizes and sort them largest first."},
               {"args", {{"path", folder}, {"count", count}, {"sort", "size_desc"}}}});
  std::error_code ec;
  std::optional<std::string> error;
  Result<std::vector<SizedFile>> listed = fail("");
  if (!fs::is_directory(folder, ec)) {
    error = "Error: " + folder + " is not a readable directory.";
  } else {
    listed = largest_direct_files(folder, count);
    if (!listed) error = "Error: could not read " + folder + ": " + listed.error().message;
  }
  if (error) {
    emit(scope, {{"type", "tool_result"}, {"tool", "list_files"}, {"result", {{"error", *error}}}});
    remember_lesson(scope, kLargestFilesRoute, *error);
    co_return shortcut_outcome(*error, {}, false);
  }
  std::string summary = largest_files_listing(folder, *listed);
  emit(scope, {{"type", "tool_result"}, {"tool", "list_files"}, {"result", {{"output", summary}}}});
  std::vector<std::string> changed;
  const bool save = contains(r.lower, "save") || contains(r.lower, "write") || contains(r.lower, "store") ||
                    contains(r.lower, "put") || contains(r.lower, "export");
  if (!listed->empty() && save) {
    std::optional<std::string> target;
    for (const std::string& mention : extract_path_mentions_trimmed(r.core)) {
      const std::string path = expand_home_path(mention, r.home);
      if (fs::path(path).filename().string().find('.') == std::string::npos) continue;
      if (fs::path(path).lexically_normal() == fs::path(folder).lexically_normal()) continue;
      target = path;
      break;
    }
    if (target) {
      const Result<void> wrote = write_whole_file(*target, summary + "\n");
      if (wrote && fs::is_regular_file(*target, ec)) {
        changed.push_back(*target);
        emit(scope,
             {{"type", "tool_result"}, {"tool", "write_file"}, {"result", {{"output", "wrote " + *target}}}});
        summary += "\n\nSaved the list to " + *target + " [verified on disk].";
      } else {
        summary += "\n\nWARNING: could not save to " + *target + ".";
      }
    }
  }
  remember_success(scope, kLargestFilesRoute, changed, summary);
  co_return shortcut_outcome(std::move(summary), std::move(changed), true);
}

}  // namespace sivo::operator_::shortcuts
