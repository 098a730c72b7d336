#include "operator/verify/site_text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "operator/text/small_text.h"

namespace sivo::operator_::verify {

std::optional<CopyrightYear> find_copyright_year(std::string_view page) {
  const std::string lower = text::ascii_lower(page);
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::string_view marker : {"&copy;", "\u00a9", "copyright"}) {
    for (size_t at = lower.find(marker); at != std::string::npos; at = lower.find(marker, at + 1)) {
      const size_t start = at + marker.size();
      size_t end = std::min(start + 24, lower.size());
      while (end < lower.size() && (static_cast<unsigned char>(lower[end]) & 0xC0) == 0x80) ++end;
      for (size_t i = start; i + 4 <= end; ++i) {
        if (!is_digit(lower[i]) || !is_digit(lower[i + 1]) || !is_digit(lower[i + 2]) ||
            !is_digit(lower[i + 3]))
          continue;
        const int year = (lower[i] - '0') * 1000 + (lower[i + 1] - '0') * 100 + (lower[i + 2] - '0') * 10 +
                         (lower[i + 3] - '0');
        if (year >= 1990 && year <= 2100) return CopyrightYear{.offset = i, .year = year};
      }
    }
  }
  return std::nullopt;
}

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<SiteFinding> audit_page_markup(std::string_view page, int current_year) {
  const std::string lower = text::ascii_lower(page);
  std::vector<SiteFinding> findings;
  const size_t h1 = count_word_endings(lower, "<h1");
  if (h1 == 0)
    findings.push_back({"h1_missing",
                        "the page has no h1, so nothing names it to a screen reader or a search engine",
                        "make the page's main heading an h1"});
  if (h1 > 1)
    findings.push_back({"h1_many",
                        "the page has " + std::to_string(h1) + " h1 headings; a page has exactly one",
                        "keep the main heading as h1 and demote the rest to h2"});
  {
    const size_t html = lower.find("<html");
    const size_t end = html == std::string::npos ? std::string::npos : lower.find('>', html);
    if (end == std::string::npos || !contains(std::string_view(lower).substr(html, end - html), "lang="))
      findings.push_back({"html_lang",
                          "the html tag has no language, so a screen reader guesses the pronunciation",
                          "add lang to the html tag"});
  }
  {
    const size_t open = lower.find("<title");
    const size_t gt = open == std::string::npos ? std::string::npos : lower.find('>', open);
    const size_t close = gt == std::string::npos ? std::string::npos : lower.find("</title", gt);
    if (close == std::string::npos ||
        text::trim(std::string_view(page).substr(gt + 1, close - gt - 1)).empty())
      findings.push_back({"title_missing",
                          "the page has no title, so the browser tab and every search result are blank",
                          "give the page a title naming the business and what the page is"});
  }
  if (!contains(lower, "name=\"description\"") && !contains(lower, "name='description'") &&
      !contains(lower, "name=description"))
    findings.push_back(
        {"meta_description",
         "the page has no meta description, so a search result shows whatever text it finds first",
         "add a one-sentence meta description made of the page's own words"});
  if ((contains(lower, "outline:none") || contains(lower, "outline: none") || contains(lower, "outline:0") ||
       contains(lower, "outline: 0")) &&
      !contains(lower, "focus-visible"))
    findings.push_back(
        {"focus_removed",
         "the page removes the focus outline and puts nothing back, so a keyboard user cannot see where "
         "they are",
         "keep outline:none only alongside a visible :focus-visible style"});
  {
    const size_t sections = count_word_endings(lower, "<section") + count_word_endings(lower, "<article");
    bool first_link_skips = false;
    // The first link: an "<a" tag, not the opening of an aside, an article or an abbr.
    size_t a = lower.find("<a");
    while (a != std::string::npos && a + 2 < lower.size() && is_alnum(lower[a + 2])) a = lower.find("<a", a + 2);
    if (a != std::string::npos) {
      const size_t gt = lower.find('>', a);
      const size_t close = gt == std::string::npos ? std::string::npos : lower.find("</a", gt);
      if (close != std::string::npos)
        first_link_skips =
            text::trim(std::string_view(lower).substr(gt + 1, close - gt - 1)).starts_with("skip");
    }
    if (sections >= 3 && !contains(lower, "skip-link") && !contains(lower, "skip to main") &&
        !contains(lower, "skip to content") && !first_link_skips)
      findings.push_back(
          {"skip_link",
           "the page has " + std::to_string(sections) +
               " sections and no skip link, so a keyboard user tabs through the whole nav on every visit",
           "add a first link that jumps to the main content"});
  }
  if (const std::optional<CopyrightYear> year = find_copyright_year(page); year && year->year != current_year)
    findings.push_back(
        {"copyright_year",
         "the footer says " + std::to_string(year->year) + " and it is " + std::to_string(current_year),
         "set the copyright year to " + std::to_string(current_year)});
  return findings;
}

}  // namespace sivo::operator_::verify

namespace sivo::operator_::verify {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The code point that ends right before byte `at`, and the one that starts at `at` (none at either
// end of the text); an ill-formed byte reads as U+FFFD, which is no letter or digit.
std::optional<char32_t> code_point_at(std::string_view s, size_t at) {
  if (at >= s.size()) return std::nullopt;
  const unsigned char lead = static_cast<unsigned char>(s[at]);
  const size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || at + len > s.size()) return U'\uFFFD';
  if (len == 1) return lead;
  char32_t cp = lead & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}
std::optional<char32_t> code_point_before(std::string_view s, size_t at) {
  if (at == 0) return std::nullopt;
  size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return code_point_at(s.substr(0, at), start);
}
bool is_letter_or_digit(std::optional<char32_t> cp) {
  return cp && u_isalnum(static_cast<UChar32>(*cp)) != 0;
}

std::optional<unsigned> plain_number(std::string_view s) {
  if (s.empty() || s.size() > 9 || !std::ranges::all_of(s, is_ascii_digit)) return std::nullopt;
  unsigned n = 0;
  for (char c : s) n = n * 10 + static_cast<unsigned>(c - '0');
  return n;
}

std::optional<std::pair<unsigned, unsigned>> age_pair(unsigned low, unsigned high) {
  if (low < high && high <= 25) return std::pair{low, high};
  return std::nullopt;
}

// The text from the first to the last ASCII digit of a token, as a number.
std::optional<unsigned> digit_span_number(std::string_view token) {
  const size_t first = token.find_first_of("0123456789");
  if (first == std::string_view::npos) return std::nullopt;
  const size_t last = token.find_last_of("0123456789");
  return plain_number(token.substr(first, last + 1 - first));
}

std::vector<std::string_view> split_at_any(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
constexpr std::string_view kWeekdays[] = {"monday", "tuesday",  "wednesday", "thursday",
                                          "friday", "saturday", "sunday"};

// The index of the name the word is, or begins with exactly three letters of.
template <size_t N>
std::optional<size_t> calendar_name(std::string_view word, const std::string_view (&names)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (word == names[i] || (word.size() == 3 && names[i].starts_with(word))) return i;
  return std::nullopt;
}

struct DateMention {
  std::string text;
  std::optional<size_t> weekday;  // 0: Monday
  int year = 0;
  unsigned month = 0, day = 0;
};

std::string spelled_date(const std::chrono::year_month_day& d) {
  return std::to_string(static_cast<unsigned>(d.day())) + " " +
         capitalize_first_letter(kMonths[static_cast<unsigned>(d.month()) - 1]) + " " +
         std::to_string(static_cast<int>(d.year()));
}

// The page's visible text: style and script elements left out, markup removed, white space
// collapsed. An unclosed element hides the rest of the page.
std::string visible_text(std::string_view page) {
  const std::string lower = text::ascii_lower(page);
  std::string kept;
  size_t at = 0;
  while (true) {
    const size_t style = lower.find("<style", at), script = lower.find("<script", at);
    const size_t open = std::min(style, script);
    if (open == std::string::npos) {
      kept.append(page.substr(at));
      break;
    }
    kept.append(page.substr(at, open - at));
    const size_t close = lower.find(open == style ? "</style" : "</script", open);
    const size_t gt = close == std::string::npos ? std::string::npos : lower.find('>', close);
    if (gt == std::string::npos) break;
    at = gt + 1;
  }
  std::string bare;
  bool in_tag = false;
  for (char c : kept) {
    if (c == '<') {
      bare += ' ';
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      bare += c;
    }
  }
  return text::collapse_white_space(bare);
}

constexpr size_t kMaxMentions = 60;

std::vector<DateMention> date_mentions(std::string_view visible) {
  std::vector<DateMention> mentions;
  const std::vector<std::string_view> tokens = split_at_any(visible, " \t\r\n\f\v(),");
  for (size_t n = 0; n < tokens.size() && mentions.size() < kMaxMentions; ++n) {
    std::string_view word = tokens[n];
    while (!word.empty() && word.back() == '.') word.remove_suffix(1);
    const std::optional<size_t> month = calendar_name(text::ascii_lower(word), kMonths);
    if (!month) continue;
    std::optional<int> day, year;
    std::optional<size_t> weekday_at;
    // A date that ends a sentence keeps its year: "on 31 February 2026." names 2026.
    auto year_of = [](std::string_view token) {
      while (!token.empty() && token.back() == '.') token.remove_suffix(1);
      return parse_four_digit_year(token);
    };
    if (n > 0 && (day = parse_day_of_month(tokens[n - 1]))) {
      if (n + 1 >= tokens.size() || !(year = year_of(tokens[n + 1]))) continue;
      if (n >= 2) weekday_at = n - 2;
    } else {
      if (n + 2 >= tokens.size()) continue;
      day = parse_day_of_month(tokens[n + 1]);
      year = year_of(tokens[n + 2]);
      if (!day || !year) continue;
      if (n >= 1) weekday_at = n - 1;
    }
    DateMention m{.text = {}, .weekday = std::nullopt, .year = *year,
                  .month = static_cast<unsigned>(*month + 1), .day = static_cast<unsigned>(*day)};
    if (weekday_at) m.weekday = calendar_name(text::ascii_lower(tokens[*weekday_at]), kWeekdays);
    m.text = std::to_string(m.day) + " " + capitalize_first_letter(kMonths[*month]) + " " + std::to_string(m.year);
    if (m.weekday) m.text = capitalize_first_letter(kWeekdays[*m.weekday]) + " " + m.text;
    mentions.push_back(std::move(m));
  }
  auto digits = [&visible](size_t at, size_t count) {
    return std::all_of(visible.begin() + static_cast<std::ptrdiff_t>(at),
                       visible.begin() + static_cast<std::ptrdiff_t>(at + count), is_ascii_digit);
  };
  for (size_t at = 0; at + 10 <= visible.size() && mentions.size() < kMaxMentions;) {
    if (digits(at, 4) && visible[at + 4] == '-' && digits(at + 5, 2) && visible[at + 7] == '-' &&
        digits(at + 8, 2)) {
      const std::string_view window = visible.substr(at, 10);
      const std::optional<int> year = parse_four_digit_year(window.substr(0, 4));
      const unsigned month = static_cast<unsigned>((window[5] - '0') * 10 + (window[6] - '0'));
      const unsigned day = static_cast<unsigned>((window[8] - '0') * 10 + (window[9] - '0'));
      if (year && month >= 1 && month <= 12 && day >= 1 && day <= 31)
        mentions.push_back(DateMention{.text = std::string(window), .weekday = std::nullopt, .year = *year,
                                       .month = month, .day = day});
      at += 10;
      continue;
    }
    ++at;
    while (at < visible.size() && (static_cast<unsigned char>(visible[at]) & 0xC0) == 0x80) ++at;
  }
  return mentions;
}

// The age range a page states: after "ages"/"age"/"aged", else before a word starting with "year".
std::optional<std::pair<unsigned, unsigned>> stated_age_range(const std::vector<std::string_view>& tokens) {
  auto around = [&tokens](size_t from, size_t to) {
    return parse_age_range(std::vector<std::string_view>(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                                          tokens.begin() + static_cast<std::ptrdiff_t>(to)));
  };
  for (size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] == "ages" || tokens[i] == "age" || tokens[i] == "aged")
      if (auto range = around(i + 1, std::min(tokens.size(), i + 5))) return range;
  for (size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i].starts_with("year"))
      if (auto range = around(i >= 3 ? i - 3 : 0, i)) return range;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_hex_color(std::string_view value) {
  std::string_view v = text::trim(value);
  while (!v.empty() && v.back() == ';') v.remove_suffix(1);
  v = text::trim(v);
  if (!v.starts_with('#')) return std::nullopt;
  v.remove_prefix(1);
  if (!std::ranges::all_of(v, [](char c) { return text::hex_digit_value(c) >= 0; })) return std::nullopt;
  std::string out = "#";
  if (v.size() == 3) {
    for (char c : v) out.append(2, c);
  } else if (v.size() == 6 || v.size() == 8) {
    out.append(v.substr(0, 6));
  } else {
    return std::nullopt;
  }
  return text::ascii_lower(out);
}

bool contains_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
    if (!is_letter_or_digit(code_point_before(text, at)) && !is_letter_or_digit(code_point_at(text, at + word.size())))
      return true;
  return false;
}

size_t count_word_endings(std::string_view text, std::string_view fragment) {
  if (fragment.empty()) return 0;
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string_view::npos;
       at = text.find(fragment, at + fragment.size()))
    if (!is_letter_or_digit(code_point_at(text, at + fragment.size()))) ++n;
  return n;
}

std::optional<int> parse_day_of_month(std::string_view token) {
  size_t digits = 0;
  while (digits < token.size() && is_ascii_digit(token[digits])) ++digits;
  if (digits == 0 || digits > 2) return std::nullopt;
  const std::string suffix = text::ascii_lower(token.substr(digits));
  if (!suffix.empty() && suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return std::nullopt;
  const int day = digits == 1 ? token[0] - '0' : (token[0] - '0') * 10 + (token[1] - '0');
  if (day < 1 || day > 31) return std::nullopt;
  return day;
}

std::optional<int> parse_four_digit_year(std::string_view token) {
  if (token.size() != 4 || !std::ranges::all_of(token, is_ascii_digit)) return std::nullopt;
  const int year = static_cast<int>(*plain_number(token));
  if (year < 1900 || year > 2200) return std::nullopt;
  return year;
}

std::string capitalize_first_letter(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::optional<std::pair<unsigned, unsigned>> parse_age_range(const std::vector<std::string_view>& tokens) {
  if (tokens.empty()) return std::nullopt;
  if (const size_t dash = tokens[0].find('-'); dash != std::string_view::npos) {
    // The whole numbers on both sides: "4-11." is ages 4 to 11.
    const auto low = digit_span_number(tokens[0].substr(0, dash)),
               high = digit_span_number(tokens[0].substr(dash + 1));
    if (low && high)
      if (auto range = age_pair(*low, *high)) return range;
  }
  std::vector<unsigned> numbers;
  for (std::string_view token : tokens)
    if (auto n = digit_span_number(token)) numbers.push_back(*n);
  if (numbers.size() >= 2) return age_pair(numbers[0], numbers[1]);
  return std::nullopt;
}

std::optional<std::string> tag_attribute_value(std::string_view tag, std::string_view name) {
  const size_t at = tag.find(std::string(name) + "=");
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + name.size() + 1;
  if (start < tag.size() && (tag[start] == '"' || tag[start] == '\'')) {
    const size_t close = tag.find(tag[start], start + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text::trim(tag.substr(start + 1, close - start - 1)));
  }
  size_t end = start;
  while (end < tag.size() && tag[end] != '>' && !std::isspace(static_cast<unsigned char>(tag[end]))) ++end;
  return std::string(text::trim(tag.substr(start, end - start)));
}

std::optional<std::string> find_css_rule_body(std::string_view style, std::string_view selector) {
  if (selector.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(style);
  for (size_t at = lower.find(selector); at != std::string::npos; at = lower.find(selector, at + 1)) {
    if (at > 0) {
      const char before = lower[at - 1];
      if (before == '#' || before == '-' || before == '.' || is_letter_or_digit(code_point_before(lower, at)))
        continue;
    }
    size_t after = at + selector.size();
    while (after < lower.size() && std::isspace(static_cast<unsigned char>(lower[after]))) ++after;
    if (after >= lower.size() || lower[after] != '{') continue;
    const size_t close = lower.find('}', after);
    if (close == std::string::npos) return std::nullopt;
    return lower.substr(after + 1, close - after - 1);
  }
  return std::nullopt;
}

std::optional<std::string> css_property_value(std::string_view block, std::string_view name) {
  for (std::string_view piece : split_at_any(block, ";")) {
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::trim(piece.substr(0, colon)) == name) return std::string(text::trim(piece.substr(colon + 1)));
  }
  return std::nullopt;
}

std::vector<std::string> colour_families_named(std::string_view text) {
  struct Family {
    std::string_view name;
    std::vector<std::string_view> words;
  };
  static const Family kFamilies[] = {
      {"brown", {"brown", "oak", "walnut", "chestnut", "coffee", "chocolate", "caramel", "tan", "terracotta",
                 "rust", "copper", "bronze", "amber", "sepia", "earthy", "rustic"}},
      {"cream", {"cream", "ivory", "beige", "off-white", "linen", "sand", "oatmeal"}},
      {"warm", {"warm"}},
      {"red", {"red", "crimson", "burgundy", "maroon"}},
      {"orange", {"orange", "apricot"}},
      {"yellow", {"yellow", "gold", "mustard"}},
      {"green", {"green", "olive", "sage", "forest", "emerald", "mint"}},
      {"teal", {"teal", "turquoise", "aqua", "cyan"}},
      {"blue", {"blue", "navy", "indigo", "cobalt", "azure"}},
      {"purple", {"purple", "violet", "lilac", "lavender", "plum"}},
      {"pink", {"pink", "rose", "blush", "coral"}},
      {"neutral", {"grey", "gray", "charcoal", "slate", "monochrome", "black", "dark", "white"}},
  };
  const std::string lower = text::ascii_lower(text);
  std::vector<std::string> names;
  for (const Family& family : kFamilies)
    if (std::ranges::any_of(family.words, [&lower](std::string_view w) {
          return contains_whole_word(lower, w) || contains_whole_word(lower, std::string(w) + "s");
        }))
      names.emplace_back(family.name);
  return names;
}

PageFacts collect_page_facts(std::string_view html) {
  const std::string lower = text::ascii_lower(html);
  PageFacts facts;
  for (size_t at = lower.find("<img"); at != std::string::npos; at = lower.find("<img", at + 1)) {
    const size_t gt = lower.find('>', at);
    if (gt == std::string::npos) break;
    ++facts.image_tags;
    const std::string src = tag_attribute_value(std::string_view(lower).substr(at, gt - at), "src").value_or("");
    if (src.starts_with("http://") || src.starts_with("https://") || src.starts_with("//"))
      ++facts.remote_image_sources;
    else if (!src.empty())
      ++facts.local_image_sources;
  }
  static constexpr std::string_view kSocial[] = {"facebook.", "instagram.", "twitter.",  "x.com",    "linkedin.",
                                                 "tiktok.",   "youtube.",   "pinterest.", "threads.", "mastodon.",
                                                 "bsky.",     "flickr.",    "behance.",  "dribbble."};
  for (size_t at = lower.find("<a"); at != std::string::npos; at = lower.find("<a", at + 1)) {
    if (at + 2 < lower.size() && is_alnum(lower[at + 2])) continue;
    const size_t gt = lower.find('>', at);
    const std::string_view tag =
        std::string_view(lower).substr(at, gt == std::string::npos ? std::string::npos : gt - at);
    const std::string href = tag_attribute_value(tag, "href").value_or("");
    if (std::ranges::any_of(kSocial, [&href](std::string_view s) { return contains(href, s); }))
      ++facts.social_links;
  }
  if (const std::optional<std::string> body = find_css_rule_body(lower, "body")) {
    std::optional<std::string> value = css_property_value(*body, "background-color");
    if (!value) value = css_property_value(*body, "background");
    if (value && contains(*value, "var(")) {
      const size_t open = value->find("var(") + 4;
      const size_t close = value->find(')', open);
      std::string_view inner = std::string_view(*value).substr(open, close == std::string::npos ? std::string::npos : close - open);
      inner = text::trim(inner.substr(0, inner.find(',')));
      const std::optional<std::string> root = find_css_rule_body(lower, ":root");
      value = root ? css_property_value(*root, inner) : std::nullopt;
    }
    if (value) {
      const std::string_view v = text::trim(*value);
      const size_t end = v.find_first_of(" \t\r\n\f\v");
      facts.body_background = normalize_hex_color(v.substr(0, end));
    }
  }
  return facts;
}

namespace {

struct Hsl {
  double hue = 0, saturation = 0, lightness = 0;
  bool grey = false;
};

Hsl hsl_of(std::string_view hex) {
  const auto channel = [&hex](size_t i) {
    return (text::hex_digit_value(hex[1 + 2 * i]) * 16 + text::hex_digit_value(hex[2 + 2 * i])) / 255.0;
  };
  const double r = channel(0), g = channel(1), b = channel(2);
  const double max = std::max({r, g, b}), min = std::min({r, g, b}), range = max - min;
  Hsl out;
  out.lightness = (max + min) / 2;
  if (range < 1.1920929e-7) {
    out.grey = true;
    return out;
  }
  out.saturation = out.lightness > 0.5 ? range / (2 - max - min) : range / (max + min);
  if (max == r)
    out.hue = 60 * ((g - b) / range + (g < b ? 6 : 0));
  else if (max == g)
    out.hue = 60 * ((b - r) / range + 2);
  else
    out.hue = 60 * ((r - g) / range + 4);
  out.grey = out.saturation < 0.1 || out.lightness < 0.12 || out.lightness > 0.95;
  return out;
}

bool family_matches(std::string_view family, const Hsl& c) {
  const auto in = [&c](double lo, double hi) { return c.hue >= lo && c.hue <= hi; };
  if (family == "neutral") return c.grey;
  if (family == "cream") return c.lightness >= 0.8 && in(0, 60);
  if (c.grey) return false;
  if (family == "brown") return in(10, 45) && c.lightness <= 0.6;
  if (family == "warm") return c.hue <= 60 || c.hue >= 330;
  if (family == "red") return c.hue <= 15 || c.hue >= 345;
  if (family == "orange") return in(15, 45);
  if (family == "yellow") return in(45, 70);
  if (family == "green") return in(70, 165);
  if (family == "teal") return in(165, 200);
  if (family == "blue") return in(200, 255);
  if (family == "purple") return in(255, 300);
  if (family == "pink") return in(300, 345);
  return false;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

}  // namespace

std::vector<SiteFinding> check_page_promises(const std::vector<PagePromise>& promises, const PageFacts& facts,
                                             bool has_download_files) {
  std::vector<SiteFinding> gaps;
  for (const PagePromise& p : promises) {
    switch (p.kind) {
      case PromiseKind::images:
        if (facts.image_tags == 0)
          gaps.push_back({p.text, "the page has no image element at all",
                          "add the real images the plan promised, or say plainly on the page that photography is "
                          "coming"});
        break;
      case PromiseKind::social_links:
        if (facts.social_links == 0)
          gaps.push_back({p.text,
                          "the page has no link to any social profile (every social item is a dead href=\"#\")",
                          "point each social item at the real profile URL, or remove the row rather than shipping "
                          "dead links"});
        break;
      case PromiseKind::colour_scheme: {
        const std::vector<std::string> families = colour_families_named(p.text);
        if (!facts.body_background || families.empty() || facts.body_background->size() != 7) break;
        const Hsl colour = hsl_of(*facts.body_background);
        if (std::ranges::any_of(families, [&colour](const std::string& f) { return family_matches(f, colour); }))
          break;
        gaps.push_back({p.text,
                        "the page's own background is " + *facts.body_background + ", which is not " +
                            joined(families, " or "),
                        "change the background and surface colours to the " + joined(families, "/") +
                            " palette the plan named"});
        break;
      }
      case PromiseKind::downloads:
        if (!has_download_files)
          gaps.push_back({p.text, "not one downloadable file was created, so every download button points at nothing",
                          "create the files the buttons offer and link them relatively, or drop the buttons"});
        break;
    }
  }
  return gaps;
}

std::string html_element_text(std::string_view html, std::string_view tag) {
  const std::string lower = text::ascii_lower(html);
  const std::string opening = "<" + text::ascii_lower(tag);
  // "<titles" and "<h10" are other tags: the name must not run on into a letter or digit.
  size_t open = lower.find(opening);
  while (open != std::string::npos && open + opening.size() < lower.size() && is_alnum(lower[open + opening.size()]))
    open = lower.find(opening, open + 1);
  const size_t gt = open == std::string::npos ? std::string::npos : lower.find('>', open);
  const size_t close =
      gt == std::string::npos ? std::string::npos : lower.find("</" + text::ascii_lower(tag) + ">", gt);
  if (close == std::string::npos) return {};
  std::string out;
  bool in_tag = false;
  for (char c : html.substr(gt + 1, close - gt - 1)) {
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    if (c == '>') in_tag = false;
  }
  return std::string(text::trim(text::collapse_white_space(out)));
}

std::vector<SiteFinding> check_page_dates(std::string_view html, std::chrono::year_month_day today) {
  using namespace std::chrono;
  const std::string visible = visible_text(html);
  std::vector<SiteFinding> dates;
  std::vector<year_month_day> real;
  for (const DateMention& m : date_mentions(visible)) {
    const year_month_day d{year{m.year}, month{m.month}, day{m.day}};
    if (!d.ok()) {
      dates.push_back({"date_impossible", "the page publishes \"" + m.text + "\", which is not a real date",
                       "correct the date or remove it"});
      continue;
    }
    real.push_back(d);
    const size_t actual = (weekday{sys_days{d}}.iso_encoding() + 6) % 7;
    if (m.weekday && *m.weekday != actual)
      dates.push_back({"date_weekday",
                       "the page says \"" + m.text + "\", but " + spelled_date(d) + " was a " +
                           capitalize_first_letter(kWeekdays[actual]),
                       "put the right weekday against that date, or the right date against that weekday"});
  }
  if (real.size() >= 2) {
    const auto [earliest, latest] = std::ranges::minmax(real, {}, [](const year_month_day& d) { return sys_days{d}; });
    const auto days_past = (sys_days{today} - sys_days{latest}).count();
    if (days_past >= 121)
      dates.push_back({"date_stale",
                       "every date on the page is in the past - they run from " + spelled_date(earliest) + " to " +
                           spelled_date(latest) + ", and the most recent is " + std::to_string(days_past / 30) +
                           " months ago",
                       "publish the dates for the current period (it is " +
                           capitalize_first_letter(kMonths[static_cast<unsigned>(today.month()) - 1]) + " " +
                           std::to_string(static_cast<int>(today.year())) + ")"});
  }
  if (dates.size() > 8) dates.resize(8);

  const std::string lower = text::ascii_lower(visible);
  std::vector<SiteFinding> years;
  if (const auto range = stated_age_range(split_at_any(lower, " \t\r\n\f\v,"))) {
    const std::vector<std::string_view> tokens = split_at_any(lower, " \t\r\n\f\v,!");
    std::vector<unsigned> seen;
    for (size_t i = 0; i + 1 < tokens.size() && years.size() < 3; ++i) {
      if (tokens[i] != "year" && tokens[i] != "years") continue;
      const std::optional<unsigned> n = digit_span_number(tokens[i + 1]);
      if (!n || *n < 1 || *n > 13 || std::ranges::find(seen, *n) != seen.end()) continue;
      seen.push_back(*n);
      if (*n + 4 >= range->second)
        years.push_back({"school_year_age",
                         "the page says it is for ages " + std::to_string(range->first) + " to " +
                             std::to_string(range->second) + " but writes about Year " + std::to_string(*n) +
                             " pupils, who are " + std::to_string(*n + 4) + " to " + std::to_string(*n + 5) +
                             " years old",
                         "write about a year group inside the ages the page states, or correct the age range"});
    }
  }
  dates.insert(dates.end(), years.begin(), years.end());
  return dates;
}

std::vector<SiteFinding> site_lint(std::string_view html, int current_year, std::chrono::year_month_day today) {
  std::vector<SiteFinding> findings = audit_page_markup(html, current_year);
  std::vector<SiteFinding> dates = check_page_dates(html, today);
  findings.insert(findings.end(), std::make_move_iterator(dates.begin()), std::make_move_iterator(dates.end()));
  return findings;
}

}  // namespace sivo::operator_::verify
