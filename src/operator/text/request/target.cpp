#include "operator/text/request/target.h"

#include "core/text.h"
#include "operator/text/kernel_words.h"
#include "operator/text/request/aims.h"
#include "operator/text/request/words.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

std::string clean_request_text(std::string_view text) {
  if (text.find("## Operator request") == std::string_view::npos) return std::string(text);
  return std::string(text::trim(strip_operator_request_heading(text)));
}

TargetState decide_target_state(std::string_view request, std::optional<bool> file_exists,
                                const RequestRead& read) {
  if (file_exists && *file_exists) return TargetState::existing_edit;
  if (!file_exists) return TargetState::discovery;
  const std::string r(text::trim(clean_request_text(request)));
  if (r.empty()) return TargetState::discovery;
  // A file path the request names, for a task that changes files, is looked for before it is made.
  if (read.changes_files == Tristate::yes && request_names_file_path(r)) return TargetState::discovery;
  const std::string lower = text::ascii_lower(r);
  std::string l = lower;
  for (std::string_view opening : {"please ", "can you ", "could you ", "would you ", "i want you to "}) {
    if (l.starts_with(opening)) {
      l.erase(0, opening.size());
      break;
    }
  }
  l = std::string(text::trim(l));
  for (std::string_view verb : {"fix ", "repair ", "debug ", "patch ", "refactor ", "edit ", "modify ",
                                "update ", "revise ", "change "})
    if (l.starts_with(verb)) return TargetState::discovery;
  for (std::string_view phrase :
       {"existing file", "existing page", "existing app", "existing project", "existing code",
        "already exists", "now edit", "edit it", "modify it", "update it", "continue editing",
        "based on the existing", "using the existing", "match the existing", "inspect the existing"})
    if (lower.find(phrase) != std::string::npos) return TargetState::discovery;
  for (std::string_view verb : {"create ", "build ", "write ", "make ", "generate ", "author ", "scaffold ",
                                "produce ", "design ", "develop "})
    if (l.starts_with(verb)) return TargetState::fresh_create;
  if (lower.find("research and write ") != std::string::npos ||
      lower.find("research, then write ") != std::string::npos)
    return TargetState::fresh_create;
  return request_makes_deliverable(r, read) ? TargetState::fresh_create : TargetState::discovery;
}

bool is_web_page_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  const std::string ext = text::ascii_lower(path->extension().string());
  return ext == ".html" || ext == ".htm";
}

namespace {

bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string_view trim_to(std::string_view word, bool (*keep)(char)) {
  while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  return word;
}

bool route_edge_char(char c) { return !is_route_token_separator(c); }
bool route_char(char c) { return ascii_alnum(c) || c == '-' || c == '/' || c == ':' || c == '_'; }

bool is_route_candidate(std::string_view word) {
  if (!word.starts_with('/') || word.size() < 2 || word.size() > 48) return false;
  if (word.find("//") != std::string_view::npos) return false;
  for (char c : word)
    if (!route_char(c)) return false;
  const std::string lower = text::ascii_lower(word);
  for (std::string_view system : {"/tmp", "/home", "/usr", "/var", "/etc", "/data"})
    if (lower == system || lower.starts_with(std::string(system) + "/")) return false;
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> extract_http_routes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<std::string_view> words = blank_separated_words(text);
  for (size_t i = 0; i < words.size() && out.size() < 6; ++i) {
    const std::string_view word = trim_to(words[i], route_edge_char);
    if (!is_route_candidate(word)) continue;
    std::string method;
    if (i > 0) {
      std::string previous(trim_to(words[i - 1], ascii_alnum));
      for (char& c : previous) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (previous == "GET" || previous == "POST" || previous == "PUT" || previous == "DELETE" ||
          previous == "PATCH")
        method = previous;
    }
    if (method.empty()) {
      std::string before;
      for (size_t k = i >= 3 ? i - 3 : 0; k < i; ++k)
        before += (before.empty() ? "" : " ") + std::string(words[k]);
      before = text::ascii_lower(before);
      const bool mention = word.starts_with("/api") || word.starts_with("/graphql");
      if (mention || before.find("endpoint") != std::string::npos ||
          before.find("route") != std::string::npos || before.find("expos") != std::string::npos ||
          before.find("serving") != std::string::npos)
        method = "GET";
    }
    if (method.empty()) continue;
    std::pair<std::string, std::string> route{std::move(method), std::string(word)};
    if (std::ranges::find(out, route) == out.end()) out.push_back(std::move(route));
  }
  return out;
}

std::optional<std::string> app_subject_noun(std::string_view text) {
  std::vector<std::string> words;
  for (std::string& w : app_name_words(text::ascii_lower(text)))
    if (!w.empty()) words.push_back(std::move(w));
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& next = words[i + 1];
    if (is_app_name_word(words[i]) &&
        (next == "app" || next == "application" || next == "manager" || next == "tracker" || next == "list"))
      return words[i];
    const std::string& w = words[i];
    if ((w == "manage" || w == "track" || w == "store" || w == "save" || w == "organize" ||
         w == "organise") &&
        is_app_name_word(next))
      return next;
  }
  return std::nullopt;
}

}  // namespace sivo::operator_
