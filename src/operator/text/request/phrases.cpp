#include "operator/text/request/phrases.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <set>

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
    // The first line with a command after its prompt signs; a marker followed only by blank lines
    // leaves the request to the next marker.
    for (std::string_view line : text::split_lines(request.substr(at + marker.size()))) {
      std::string_view command = text::trim(line);
      while (command.starts_with('$')) command.remove_prefix(1);
      command = text::trim(command);
      if (!command.empty()) return std::string(command);
    }
  }
  return std::nullopt;
}

namespace {

// The phrases that name each output format, format by format in a fixed order: a file name's
// extension (".stl", found anywhere) or the format's name as a word, with a blank before or after
// it where the phrase has one (" stl", "stl ").
struct FormatPhrases {
  std::string_view format;
  std::initializer_list<std::string_view> phrases;
};
const FormatPhrases kFormatPhrases[] = {
    {"stl", {".stl", " stl", "stl "}},
    {"obj", {".obj", " obj"}},
    {"ply", {".ply", " ply", "ply "}},
    {"3mf", {".3mf", " 3mf", "3mf "}},
    // "step" is an everyday word ("step by step"): only a file name's extension names the format.
    {"step", {".step"}},
    {"stp", {".stp", " stp", "stp "}},
    {"iges", {".iges", " iges"}},
    {"igs", {".igs", " igs", "igs "}},
    {"dxf", {".dxf", " dxf", "dxf "}},
    {"svg", {".svg", " svg", "svg "}},
    {"fbx", {".fbx", " fbx"}},
    {"glb", {".glb", " glb"}},
    {"gltf", {".gltf", " gltf"}},
    {"blend", {".blend", " blend file", " blend export", " as blend", " to blend"}},
    {"pdf", {".pdf", " pdf", "pdf "}},
    {"png", {".png", " png", "png "}},
    {"jpg", {".jpg", " jpg", "jpg "}},
    {"jpeg", {".jpeg", " jpeg", "jpeg "}},
    {"gif", {".gif", " gif", "gif "}},
    {"mp4", {".mp4", " mp4", "mp4 "}},
    {"webp", {".webp", " webp", "webp "}},
    {"bmp", {".bmp", " bmp", "bmp "}},
    {"tiff", {".tiff", " tiff", "tiff "}},
    {"tif", {".tif", " tif", "tif "}},
    {"ico", {".ico", " ico ", "ico ", "ico.", "ico,"}},
    {"zip", {".zip", " zip file", " zip archive", " as zip", " to zip", "zip export"}},
    {"docx", {".docx", " docx", "docx "}},
    {"xlsx", {".xlsx", " xlsx", "xlsx "}},
    {"pptx", {".pptx", " pptx", "pptx "}},
};

// Office documents and videos named by their kind, counted only when the request makes something.
const FormatPhrases kKindPhrases[] = {
    {"xlsx", {"excel workbook", "excel spreadsheet", "microsoft excel"}},
    {"pptx", {"powerpoint presentation", "powerpoint deck", "microsoft powerpoint"}},
    {"docx", {"word document", "microsoft word"}},
    {"mp4", {"mpeg-4 video", "mpeg4 video", "mp4 video", "mp4 movie"}},
};

constexpr std::string_view kMakingVerbs[] = {"export", "save",   "produce", "create", "make",
                                             "generate", "render", "output",  "write"};

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// The phrase occurs in the lower-cased text. A phrase beginning with "." is searched as it is (an
// extension inside a file name). Any other phrase is a word or words: a leading or trailing blank
// of the phrase must be white space in the text, and each other end must be a word's end, so
// "reply " names no "ply" and "pngs" no "png". A phrase of several words may run on into a
// longer word at its end ("zip files", "blend exports"): its first word already names the format.
bool names_phrase(std::string_view text, std::string_view phrase) {
  if (phrase.starts_with('.')) return text.find(phrase) != std::string_view::npos;
  const bool blank_before = phrase.starts_with(' ');
  const bool blank_after = phrase.ends_with(' ');
  const std::string_view core = text::trim(phrase);
  if (core.empty()) return false;
  for (size_t at = text.find(core); at != std::string_view::npos; at = text.find(core, at + 1)) {
    const size_t end = at + core.size();
    const bool before_ok = blank_before ? at > 0 && is_white(text[at - 1]) : at == 0 || !is_alnum(text[at - 1]);
    bool after_ok = true;
    if (blank_after)
      after_ok = end < text.size() && is_white(text[end]);
    else if (is_alnum(core.back()) && core.find(' ') == std::string_view::npos)
      after_ok = end == text.size() || !is_alnum(text[end]);
    if (before_ok && after_ok) return true;
  }
  return false;
}

// The lower-cased request with its web addresses blanked: a linked file is no output.
std::string searchable_text(std::string_view request) {
  std::string lower = text::ascii_lower(request);
  size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && is_white(lower[i])) ++i;
    size_t j = i;
    while (j < lower.size() && !is_white(lower[j])) ++j;
    if (std::string_view(lower).substr(i, j - i).find("://") != std::string_view::npos)
      std::fill(lower.begin() + static_cast<std::ptrdiff_t>(i), lower.begin() + static_cast<std::ptrdiff_t>(j), ' ');
    i = j;
  }
  return lower;
}

}  // namespace

std::vector<std::string> requested_output_extensions(std::string_view request) {
  const std::string text = searchable_text(request);
  std::vector<std::string> found;
  auto add = [&](std::string_view format) {
    std::string shown = "." + std::string(format);
    if (std::ranges::find(found, shown) == found.end()) found.push_back(std::move(shown));
  };
  for (const FormatPhrases& row : kFormatPhrases)
    if (std::ranges::any_of(row.phrases, [&](std::string_view p) { return names_phrase(text, p); })) add(row.format);
  if (std::ranges::any_of(kMakingVerbs, [&](std::string_view verb) { return text.find(verb) != std::string::npos; }))
    for (const FormatPhrases& row : kKindPhrases)
      if (std::ranges::any_of(row.phrases, [&](std::string_view p) { return text.find(p) != std::string::npos; }))
        add(row.format);
  // " tif" also lies inside " tiff": a request that names TIFF does not name TIF as well.
  if (std::ranges::find(found, ".tiff") != found.end()) std::erase(found, std::string(".tif"));
  return found;
}

}  // namespace sivo::operator_
