#include "operator/verify/site_text.h"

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

// Openings of "<" + name not followed by a letter or digit.
size_t count_tag_opens(std::string_view lower, std::string_view open) {
  size_t n = 0;
  for (size_t at = lower.find(open); at != std::string_view::npos; at = lower.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= lower.size() || !is_alnum(lower[after])) ++n;
  }
  return n;
}

}  // namespace

std::vector<SiteFinding> audit_page_markup(std::string_view page, int current_year) {
  const std::string lower = text::ascii_lower(page);
  std::vector<SiteFinding> findings;
  const size_t h1 = count_tag_opens(lower, "<h1");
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
    const size_t sections = count_tag_opens(lower, "<section") + count_tag_opens(lower, "<article");
    bool first_link_skips = false;
    if (const size_t a = lower.find("<a"); a != std::string::npos) {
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
