#include "operator/text/requested_output_paths.h"

#include <algorithm>

#include "core/text.h"
#include "operator/text/file_intent.h"
#include "operator/text/path_forms.h"
#include "operator/text/request/words.h"
#include "operator/text/requested_files.h"

namespace sivo::operator_ {

namespace {

constexpr std::string_view kDataExtensions[] = {"json", "jsonl",  "ndjson",  "csv", "tsv",
                                                "db",   "sqlite", "sqlite3", "txt"};
constexpr std::string_view kPersistPhrases[] = {"persisted to ",  "persist to ",     "persists to ",
                                                "persisting to ", "persistence to ", "persisted in ",
                                                "persist in ",    "persists in ",    "persisting in "};

}  // namespace

bool is_persisted_data_file(std::string_view request, std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  const std::string component(cut == std::string_view::npos ? path : path.substr(cut + 1));
  const size_t dot = component.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = text::ascii_lower(std::string_view(component).substr(dot + 1));
  if (std::ranges::find(kDataExtensions, ext) == std::end(kDataExtensions)) return false;
  const std::string lower = text::ascii_lower(request);
  for (const std::string& candidate : {text::ascii_lower(path), text::ascii_lower(component)}) {
    if (candidate.empty()) continue;
    for (size_t at = lower.find(candidate); at != std::string::npos;
         at = lower.find(candidate, at + candidate.size())) {
      const size_t from = at > 80 ? at - 80 : 0;
      const std::string_view window = std::string_view(lower).substr(from, at - from);
      for (std::string_view phrase : kPersistPhrases)
        if (window.find(phrase) != std::string_view::npos) return true;
    }
  }
  return false;
}

std::vector<std::string> resolve_requested_output_path(std::string_view request, const RequestRead& read,
                                                       std::string_view home) {
  // A request read as changing no files asks for none.
  if (read.changes_files == Tristate::no) return {};
  const std::string text = strip_traceback_lines(request);
  std::vector<std::string> out = requested_files_excluding_libraries(request, home);
  for (const std::string& token : file_tokens_of_text(text)) {
    if (is_persisted_data_file(text, token)) continue;
    std::string path;
    if (token.starts_with("~/") || token.find(":\\") != std::string::npos ||
        token.find(":/") != std::string::npos) {
      path = expand_home_path(token, home);
    } else {
      std::string_view rest = token;
      while (rest.starts_with("./")) rest.remove_prefix(2);
      path = std::string(rest);
    }
    if (!path.empty() && std::ranges::find(out, path) == out.end()) out.push_back(std::move(path));
  }
  std::erase_if(out, [&](const std::string& path) { return is_unrequested_test_file(text, path); });
  return out;
}

}  // namespace sivo::operator_
