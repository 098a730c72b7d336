#include "operator/text/request/phrases.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> extract_first_url(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !is_white(text[j])) ++j;
    std::string_view word = strip_chars(text.substr(i, j - i), "!\"'(),;?[]{}");
    i = j;
    if (!word.starts_with("http://") && !word.starts_with("https://")) continue;
    while (word.ends_with('.')) word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

bool keeps_issue_after_research_recovery(std::string_view issue) {
  return !contains(issue, "Execute phase error:");
}

bool keeps_issue_after_self_improvement_recovery(std::string_view issue) {
  return !contains(issue, "Execute phase error:") &&
         !contains(issue, "self-improvement requested code or skill changes") &&
         !contains(issue, "Mutation progress guard");
}

bool keeps_issue_after_light_recovery(std::string_view issue) {
  return !contains(issue, "Execute phase error:") && !contains(issue, "Task incomplete: expected") &&
         !contains(issue, "required literal text missing");
}

std::vector<std::string> extract_exact_phrase_requirement(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  // Each phrase once, at the place the request first demands it: the callers read the first as a
  // label and the second as a message, and show them in the order the person wrote them.
  std::map<size_t, std::string> found;
  for (const std::string_view marker : {"exact text", "exact phrase", "exact words", "exact string"}) {
    for (size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      size_t i = at + marker.size();
      while (i < request.size() &&
             (is_white(request[i]) || request[i] == '-' || request[i] == ':' || request[i] == '='))
        ++i;
      if (i >= request.size()) break;
      std::string phrase;
      const char open = request[i];
      if (open == '"' || open == '\'' || open == '`') {
        const size_t close = request.find(open, i + 1);
        phrase = std::string(
            request.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
      } else {
        const size_t stop = request.find_first_of("\n.!?", i);
        phrase = std::string(
            request.substr(i, stop == std::string_view::npos ? std::string_view::npos : stop - i));
        const std::string lowered = text::ascii_lower(phrase);
        for (const std::string_view joiner :
             {" and one ", " and a ", " and an ", " and include ", " and explain ", " and explaining ",
              " and reply ", " and return ", " and use "}) {
          if (const size_t cut = lowered.find(joiner); cut != std::string::npos) {
            phrase = phrase.substr(0, cut);
            break;
          }
        }
      }
      const std::string_view cleaned = text::trim(strip_chars(text::trim(phrase), "\"'`,:;"));
      if (!cleaned.empty()) found.emplace(at, std::string(cleaned));
    }
  }
  std::vector<std::string> phrases;
  for (auto& [at, phrase] : found)
    if (std::ranges::find(phrases, phrase) == phrases.end()) phrases.push_back(std::move(phrase));
  return phrases;
}

std::optional<std::string> extract_exact_shell_command(std::string_view request) {
  const std::string lower = text::ascii_lower(request);
  for (const std::string_view marker :
       {"run this exact shell command:", "run this exact command:", "run the exact shell command:"}) {
    const size_t at = lower.find(marker);
    if (at == std::string::npos) continue;
    for (std::string_view line : text::split_lines(request.substr(at + marker.size()))) {
      std::string_view command = text::trim(line);
      if (command.empty()) continue;
      if (command.starts_with('$')) command = text::trim(command.substr(1));
      if (command.empty()) continue;
      return std::string(command);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> requested_output_extensions(std::string_view request) {
  static constexpr std::string_view kFormats[] = {
      "stl", "obj",  "ply",   "3mf",  "step", "stp",  "iges", "igs",  "dxf", "svg", "fbx",
      "glb", "gltf", "blend", "pdf",  "png",  "jpg",  "jpeg", "xlsx", "ods", "csv", "pptx",
      "odp", "docx", "odt",   "epub", "mp4",  "webm", "mov",  "gif",  "wav", "mp3"};
  static constexpr std::string_view kPlainWords[] = {"step", "blend", "obj", "ply", "mov"};
  std::vector<std::string> found;
  const std::string lower = text::ascii_lower(request);
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && is_white(lower[i])) ++i;
    size_t j = i;
    while (j < lower.size() && !is_white(lower[j])) ++j;
    const std::string_view word = strip_chars(std::string_view(lower).substr(i, j - i), "!\"'(),;:?[]{}`<>");
    i = j;
    if (word.empty() || word.find("://") != std::string_view::npos) continue;
    std::string_view named = word;
    while (named.ends_with('.')) named.remove_suffix(1);
    const size_t dot = named.rfind('.');
    const std::string_view ext = dot == std::string_view::npos ? named : named.substr(dot + 1);
    if (std::ranges::find(kFormats, ext) == std::end(kFormats)) continue;
    // Formats whose names are also plain words count only as a file name's extension.
    if (dot == std::string_view::npos && std::ranges::find(kPlainWords, ext) != std::end(kPlainWords))
      continue;
    const std::string shown = "." + std::string(ext);
    if (std::ranges::find(found, shown) == found.end()) found.push_back(shown);
  }
  return found;
}

}  // namespace sivo::operator_
