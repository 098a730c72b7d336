#include "operator/text/file_intent.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/text/internal_systems.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace {

// The lower-cased file name of a file text; the whole lower-cased text when it has none.
std::string name_of(std::string_view file) {
  const std::string lower = text::ascii_lower(file);
  const size_t cut = lower.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? lower : lower.substr(cut + 1);
  return name.empty() ? lower : name;
}

std::string_view last_bytes(std::string_view text, size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// The last `n` characters of a UTF-8 text.
std::string_view last_chars(std::string_view text, size_t n) {
  size_t at = text.size();
  for (size_t seen = 0; at > 0 && seen < n;) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(at);
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string> extract_path_mentions_trimmed(std::string_view text) {
  static constexpr std::string_view kStrip = "!\"'(),.:;?[]{}`";
  std::vector<std::string> out;
  std::string previous;
  for (const std::string& raw : split_words(text)) {
    std::string_view w = raw;
    while (!w.empty() && kStrip.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && kStrip.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    while (!w.empty() && w.front() == '-') w.remove_prefix(1);
    w = text::trim(w);
    const bool drive = text::contains(w, ":\\") || text::contains(w, ":/");
    const bool path_like = !w.empty() && (w.starts_with('/') || w.starts_with("~/") || drive);
    const bool excluded = text::contains(w, "://") || w.find_first_of("<>\"") != std::string_view::npos;
    if (path_like && !excluded && !is_http_route_mention(w, previous) &&
        std::ranges::find(out, w) == out.end())
      out.emplace_back(w);
    previous = raw;
  }
  return out;
}

std::vector<std::string> requested_write_paths(std::string_view request, std::string_view home) {
  static constexpr std::string_view kVerbs[] = {"write",  "save",     "output",  "store",  "put",
                                                "append", "dump",     "export",  "record", "build",
                                                "create", "generate", "produce", "author", "make"};
  std::vector<std::string> out;
  for (const auto& mention : extract_path_mentions_trimmed(request)) {
    const size_t at = request.find(mention);
    if (at == std::string_view::npos) continue;
    const std::string prefix = text::ascii_lower(request.substr(0, at));
    const std::string_view window = last_bytes(prefix, 72);
    // The clause: after the last full stop, line feed or semicolon, one that ends the prefix passed
    // over.
    size_t end = prefix.size();
    if (end > 0 && std::string_view(".\n;").find(prefix[end - 1]) != std::string_view::npos) --end;
    const size_t sep = std::string_view(prefix).substr(0, end).find_last_of(".\n;");
    const std::string_view clause =
        sep == std::string::npos ? std::string_view(prefix) : std::string_view(prefix).substr(sep + 1);
    const bool placed = contains_any(window, {" into ", " to ", " at ", " onto ", " in "}) ||
                        trim_end(window).ends_with(" in");
    const bool file_phrase =
        contains_any(window, {"create the file", "create file", "write the file", "write file",
                              "make the file", "make file", "generate the file", "generate file"});
    const bool verb = std::ranges::any_of(
        kVerbs, [&](std::string_view v) { return text::contains(window, v) || text::contains(clause, v); });
    if (!verb || !(placed || file_phrase)) continue;
    std::string path = expand_home_path(mention, home);
    const size_t cut = path.find_last_of("/\\");
    const std::string_view file =
        cut == std::string::npos ? std::string_view(path) : std::string_view(path).substr(cut + 1);
    if (file.find('.') == std::string_view::npos) continue;
    if (std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

bool file_creation_forbidden(std::string_view request, std::string_view file) {
  const std::string name = name_of(file);
  if (name.empty()) return false;
  const std::string lower = text::ascii_lower(request);
  bool forbidden = false;
  for (size_t at = lower.find(name); at != std::string::npos; at = lower.find(name, at + name.size())) {
    const size_t begin = at > 120 ? at - 120 : 0;
    const std::string_view window = std::string_view(lower).substr(begin, at - begin);
    size_t start = 0;
    if (const size_t stop = window.rfind(". "); stop != std::string_view::npos)
      start = std::max(start, stop + 2);
    if (const size_t semi = window.rfind(';'); semi != std::string_view::npos)
      start = std::max(start, semi + 1);
    if (const size_t feed = window.rfind('\n'); feed != std::string_view::npos)
      start = std::max(start, feed + 1);
    const std::string_view clause = window.substr(std::min(start, window.size()));
    if (!contains_any(clause, {"do not create", "don't create", "must not create", "do not write",
                               "don't write", "must not write", "do not add", "do not touch",
                               "must not touch", "without creating", "without writing", "exclude"}))
      return false;
    forbidden = true;
  }
  return forbidden;
}

bool is_run_only_script(std::string_view request, std::string_view file) {
  const std::string name = name_of(file);
  const std::string lower = text::ascii_lower(request);
  for (std::string_view verb : {"create ", "write ", "generate ", "author ", "add "}) {
    const std::string v(verb);
    if (text::contains(lower, v + name) || text::contains(lower, v + "a " + name) ||
        text::contains(lower, v + "the " + name))
      return false;
  }
  if (text::contains(name, "run_test") || text::contains(name, "run-test")) return true;
  if (name.starts_with("run") && (name.ends_with(".sh") || name.ends_with(".bash"))) return true;
  size_t begin = 0;
  while (begin <= request.size()) {
    const size_t feed = std::min(request.find('\n', begin), request.size());
    const std::string_view line = request.substr(begin, feed - begin);
    begin = feed + 1;
    if (!text::contains(line, file)) continue;
    const std::string low = text::ascii_lower(line);
    const size_t at = low.find(name);
    if (at == std::string::npos) continue;
    const std::string_view before = last_chars(std::string_view(low).substr(0, at), 40);
    if (contains_any(before, {"run ", "run_", "execute ", "bash ", "./", "verify with"}) ||
        trim_end(before).ends_with("runner"))
      return true;
  }
  return false;
}

bool is_unrequested_test_file(std::string_view request, std::string_view file) {
  if (is_run_only_script(request, file)) return true;
  if (contains_any(text::ascii_lower(request),
                   {"create ", "build ", "write ", "generate ", "author ", "scaffold "}))
    return false;
  const std::string name = name_of(file);
  return name.starts_with("test_") || name.starts_with("test-") || name.ends_with("_test.py") ||
         name.ends_with("_tests.py") || name == "tests.py" || name == "conftest.py";
}

}  // namespace sivo::operator_
