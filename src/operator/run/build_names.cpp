#include "operator/run/build_names.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/text.h"
#include "operator/verify/site_text.h"

namespace sivo::operator_ {
namespace {

constexpr std::string_view kHeading = "## Operator request";

// Words that name no site of their own: a title made only of them says nothing about the brand.
constexpr std::array<std::string_view, 46> kStopWords = {
    "home",      "about",   "contact",  "website", "site",    "page",     "pages",    "index",
    "portfolio", "welcome", "official", "the",     "and",     "for",      "with",     "our",
    "your",      "new",     "web",      "online",  "landing", "personal", "business", "company",
    "services",  "service", "products", "shop",    "store",   "gallery",  "news",     "blog",
    "menu",      "prices",  "pricing",  "team",    "staff",   "parents",  "app",      "apps",
    "ltd",       "limited", "inc",      "llc",     "co",      "uk"};

bool is_stop_word(std::string_view word) {
  const std::string lower = text::ascii_lower(word);
  return std::ranges::find(kStopWords, lower) != kStopWords.end();
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return text::ascii_lower(a) == text::ascii_lower(b);
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::any_of(list, [&](const std::string& n) { return same_ignoring_case(n, name); });
}

// Runs of letters, digits and "&"; a byte of a character beyond ASCII counts as a letter.
std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '&' || u >= 0x80) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::exchange(word, {}));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string_view cut_at(std::string_view text, std::string_view mark) {
  const size_t at = text.find(mark);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

void add_candidate(std::string_view candidate, std::vector<std::string>& names) {
  for (std::string_view mark : {"|", "–", "—"}) candidate = cut_at(candidate, mark);
  candidate = cut_at(candidate, " - ");
  candidate = text::trim(cut_at(candidate, ":"));
  if (candidate.empty() || text::char_count(candidate) > 80) return;
  const std::vector<std::string> words = name_words(candidate);
  if (std::ranges::all_of(words, [](const std::string& w) { return is_stop_word(w); })) return;
  std::string whole;
  for (const auto& w : words) whole += (whole.empty() ? "" : " ") + w;
  if (!listed(names, whole)) names.push_back(whole);
  for (const auto& w : words) {
    if (text::char_count(w) < 4 || is_stop_word(w) || !std::isupper(static_cast<unsigned char>(w[0])))
      continue;
    if (!listed(names, w)) names.push_back(w);
  }
}

}  // namespace

std::vector<std::string> site_names(std::string_view page, const std::filesystem::path& page_path) {
  std::vector<std::string> names;
  for (std::string_view tag : {"title", "h1"})
    if (const std::string text = verify::html_element_text(page, tag); !text.empty()) add_candidate(text, names);
  const std::string folder = page_path.parent_path().filename().string();
  if (!folder.empty()) add_candidate(folder, names);
  return names;
}

void BuildNames::add(int64_t conversation_id, const std::vector<std::string>& names) {
  if (conversation_id < 1 || names.empty()) return;
  std::lock_guard lock(mutex_);
  if (!names_.contains(conversation_id) && names_.size() >= kConversations) names_.erase(names_.begin());
  std::vector<std::string>& kept = names_[conversation_id];
  for (const auto& name : names)
    if (!listed(kept, name)) kept.push_back(name);
  if (kept.size() > kPerConversation)
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - kPerConversation));
}

std::vector<std::string> BuildNames::of(int64_t conversation_id) const {
  std::lock_guard lock(mutex_);
  const auto it = names_.find(conversation_id);
  return it == names_.end() ? std::vector<std::string>{} : it->second;
}

std::string starter_text_without_names(std::string_view core_request, const std::vector<std::string>& names) {
  const size_t at = core_request.find(kHeading);
  if (names.empty() || at == std::string_view::npos) return std::string(core_request);
  std::vector<std::string> lowered;
  for (const auto& n : names)
    if (!text::trim(n).empty()) lowered.push_back(text::ascii_lower(n));
  std::string kept;
  bool first = true;
  bool dropped = false;
  std::string_view before = core_request.substr(0, at);
  while (true) {
    const size_t end = before.find('\n');
    const std::string_view line = before.substr(0, end);
    const std::string lower = text::ascii_lower(line);
    if (std::ranges::none_of(lowered,
                             [&](const std::string& n) { return lower.find(n) != std::string::npos; })) {
      kept += (first ? "" : "\n") + std::string(line);
      first = false;
    } else {
      dropped = true;
    }
    if (end == std::string_view::npos) break;
    before.remove_prefix(end + 1);
  }
  // Put back together, the text would differ by a line break even with nothing left out.
  if (!dropped) return std::string(core_request);
  return kept + "\n" + std::string(kHeading) + std::string(core_request.substr(at + kHeading.size()));
}

}  // namespace sivo::operator_
