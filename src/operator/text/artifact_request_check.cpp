#include "operator/text/artifact_request_check.h"

#include <algorithm>

#include "core/text.h"
#include "operator/text/request/words.h"

namespace sivo::operator_ {
namespace {

struct ControlRow {
  std::vector<std::string_view> asked;
  std::vector<std::string_view> markers;
  std::string_view missing;
};

const ControlRow kControls[] = {
    {{"tick box", "tickbox", "checkbox", "check box", "tick list", "checklist with"},
     {"type=\"checkbox\"", "type='checkbox'", "type=checkbox", "role=\"checkbox\""},
     "tick boxes (no <input type=checkbox> in the page)"},
    {{"button to", "a button", "buttons for", "buttons to"},
     {"<button", "role=\"button\"", "type=\"button\"", "type=\"submit\""},
     "a button (<button> missing)"},
    {{"text box", "input field", "text field", "search box", "a form"},
     {"<input", "<textarea", "<form"},
     "an input field (<input>/<form> missing)"},
    {{"dropdown", "drop-down", "select menu"},
     {"<select", "role=\"listbox\"", "role=\"combobox\""},
     "a dropdown (<select> missing)"},
    {{"slider"},
     {"type=\"range\"", "type='range'", "role=\"slider\""},
     "a slider (input type=range missing)"},
};

constexpr std::string_view kFileExtensions[] = {
    "html", "htm",  "css", "js",   "mjs", "ts",  "jsx", "tsx",  "json", "md",  "txt",  "py",
    "rs",   "toml", "yml", "yaml", "xml", "csv", "png", "jpg",  "jpeg", "gif", "webp", "svg",
    "ico",  "pdf",  "mp3", "mp4",  "wav", "zip", "gz",  "gguf", "wasm", "sh"};
constexpr std::string_view kMoneyAfter[] = {"pounds", "pound", "quid", "gbp", "usd", "euros", "budget"};
constexpr std::string_view kMoneyBefore[] = {"under", "budget", "around", "about",
                                             "max",   "spend",  "£",      "roughly"};

bool any_of(std::string_view hay, const std::vector<std::string_view>& needles) {
  return std::ranges::any_of(needles,
                             [&](std::string_view n) { return hay.find(n) != std::string_view::npos; });
}

template <class List>
bool listed(std::string_view word, const List& list) {
  return std::ranges::find(list, word) != std::end(list);
}

// A letter or digit of any script: ASCII ones, and every byte of a multi-byte UTF-8 character
// (the scripts beyond ASCII are letters for this check).
bool word_char(unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; }

std::vector<std::string> split_words(std::string_view text, std::string_view breaks) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (space || breaks.find(c) != std::string_view::npos) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string strip_ends(std::string_view word, std::string_view also_kept) {
  auto keep = [&](char c) {
    return word_char(static_cast<unsigned char>(c)) || also_kept.find(c) != std::string_view::npos;
  };
  while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  return std::string(word);
}

bool is_bare_domain(const std::string& word) {
  const size_t dot = word.rfind('.');
  if (dot == std::string::npos || word.back() == '.') return false;
  const std::string_view last = std::string_view(word).substr(dot + 1);
  if (last.size() < 2 || last.size() > 6) return false;
  if (!std::ranges::all_of(last, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
    return false;
  if (!std::isalnum(static_cast<unsigned char>(word.front()))) return false;
  return !listed(last, kFileExtensions);
}

// A folder path or a file name with a known extension: where the request wants a file written,
// not something the file must say. A path holds the folders it is written under, whose names
// (a temporary folder's random letters and digits among them) are no item of the request.
bool is_path_or_file_name(std::string_view word) {
  while (word.ends_with('.')) word.remove_suffix(1);
  if (word.starts_with('/') || word.starts_with("~/") || word.starts_with("./") || word.starts_with("../") ||
      word.find(":\\") != std::string_view::npos || word.find('\\') != std::string_view::npos)
    return true;
  const size_t slash = word.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? word : word.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && listed(name.substr(dot + 1), kFileExtensions);
}

bool is_year(const std::string& word) {
  if (word.size() != 4 || !std::ranges::all_of(word, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const int value = std::stoi(word);
  return value >= 1990 && value <= 2100;
}

std::string joined(const std::vector<std::string>& items, std::string_view with, size_t limit = SIZE_MAX) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < limit; ++i) out += (i ? std::string(with) : "") + items[i];
  return out;
}

}  // namespace

std::vector<std::string> extract_user_addresses(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : split_words(text, "\"(),;")) {
    std::string word = strip_ends(raw, "./:@");
    while (!word.empty() && word.back() == '.') word.pop_back();
    word = text::ascii_lower(word);
    if (word.size() < 4) continue;
    const bool link = word.starts_with("http://") || word.starts_with("https://");
    const bool mail = word.find('@') != std::string::npos && word.find('.') != std::string::npos;
    if ((link || mail || is_bare_domain(word)) && !listed(word, out)) out.push_back(word);
  }
  return out;
}

std::vector<std::string> extract_user_specifics(std::string_view text) {
  const std::vector<std::string> words = split_words(text::ascii_lower(text), "\"'(),;");
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string word = strip_ends(words[i], "+-");
    if (word.size() < 2 || !std::ranges::any_of(word, [](char c) { return c >= '0' && c <= '9'; })) continue;
    if (is_path_or_file_name(strip_ends(words[i], "/~.\\"))) continue;
    if (words[i].starts_with("£") || words[i].starts_with("$") || words[i].starts_with("€")) continue;
    if (i + 1 < words.size() && listed(strip_ends(words[i + 1], ""), kMoneyAfter)) continue;
    if (i > 0 && listed(std::string_view(words[i - 1]), kMoneyBefore)) continue;
    if (is_year(word) || listed(word, out)) continue;
    out.push_back(word);
  }
  return out;
}

std::optional<std::string> check_artifact_against_request(std::string_view request,
                                                          std::string_view artifact) {
  const std::string core = strip_operator_request_heading(request);
  const std::string asked = text::ascii_lower(core);
  const std::string page = text::ascii_lower(artifact);

  std::vector<std::string> missing_controls;
  for (const auto& row : kControls)
    if (any_of(asked, row.asked) && !any_of(page, row.markers)) missing_controls.emplace_back(row.missing);
  if (!missing_controls.empty())
    return "the artifact is missing interactive elements the user asked for by name: " +
           joined(missing_controls, "; ") + ". Build them as real HTML controls, then verify again.";

  std::vector<std::string> missing_addresses;
  for (const auto& address : extract_user_addresses(core))
    if (page.find(address) == std::string::npos) missing_addresses.push_back(address);
  if (!missing_addresses.empty())
    return "the artifact is missing an address the user gave you: " + joined(missing_addresses, ", ") +
           ". Put it in the page exactly as written - without it the page does not work for the people it is "
           "for.";

  const std::vector<std::string> specifics = extract_user_specifics(core);
  if (specifics.size() < 3) return std::nullopt;
  std::vector<std::string> missing;
  for (const auto& specific : specifics)
    if (page.find(specific) == std::string::npos) missing.push_back(specific);
  const size_t found = specifics.size() - missing.size();
  if (found * 2 >= specifics.size()) return std::nullopt;
  return "the artifact does not contain what was asked for: " + std::to_string(missing.size()) + " of " +
         std::to_string(specifics.size()) + " specifics the user named are missing (" +
         joined(missing, ", ", 8) +
         "). Put the USER'S actual items in the file instead of generic placeholders, then verify again.";
}

}  // namespace sivo::operator_
