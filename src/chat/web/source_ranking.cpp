#include "chat/web/source_ranking.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "core/html_text.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "server/source_links.h"

namespace sivo::chat::web {
namespace {

using nlohmann::json;

constexpr std::string_view kCitationWords[] = {"cite",      "cites",  "cited",     "citation",
                                               "citations", "source", "sources",   "sourced",
                                               "link",      "links",  "reference", "references"};
constexpr std::string_view kNewsDomains[] = {"apnews.com",      "reuters.com",     "bbc.com",
                                             "nytimes.com",     "theguardian.com", "forbes.com",
                                             "arstechnica.com", "theverge.com"};
constexpr std::string_view kSocialDomains[] = {"reddit.com",    "x.com",      "twitter.com", "facebook.com",
                                               "instagram.com", "tiktok.com", "linkedin.com"};
constexpr std::string_view kWeakDomains[] = {"clay.com", "biography.com", "fandom.com", "medium.com"};

// The host is the domain or one of its subdomains (a plain substring test would count
// "dropbox.com" as X's domain).
bool on_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::string host_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with("[")) return text::ascii_lower(rest.substr(0, rest.find(']') + 1));
  return text::ascii_lower(rest.substr(0, rest.find(':')));
}

// "apa" and "mla" count only as whole words ("capable" and "formla" name no style).
bool has_word(std::string_view hay, std::string_view word) {
  for (size_t at = hay.find(word); at != std::string_view::npos; at = hay.find(word, at + 1)) {
    bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(hay[at - 1]));
    size_t end = at + word.size();
    bool right = end >= hay.size() || !std::isalnum(static_cast<unsigned char>(hay[end]));
    if (left && right) return true;
  }
  return false;
}

bool is_currency_symbol(char32_t c) {
  return c == 0x24 || (c >= 0xA2 && c <= 0xA5) || c == 0x58F || c == 0x60B || c == 0x7FE || c == 0x7FF ||
         c == 0x9F2 || c == 0x9F3 || c == 0x9FB || c == 0xAF1 || c == 0xBF9 || c == 0xE3F || c == 0x17DB ||
         (c >= 0x20A0 && c <= 0x20C0) || c == 0xA838 || c == 0xFDFC || c == 0xFE69 || c == 0xFF04 ||
         c == 0xFFE0 || c == 0xFFE1 || c == 0xFFE5 || c == 0xFFE6;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

bool mentions_social_platform(std::string_view question) {
  return server::mentions_forum_or_social_site(question);
}

bool mentions_media_platform(std::string_view question) {
  auto q = text::ascii_lower(question);
  for (std::string_view name :
       {"youtube", "youtu.be", "vimeo", "twitch", "soundcloud", "spotify", "podcast"}) {
    if (text::contains(q, name)) return true;
  }
  return false;
}

int rank_search_source(std::string_view question, const SearchHit& hit) {
  if (server::is_search_page_or_file_link(hit.url)) return -1000;
  const auto q = text::to_lower(question);
  const auto title = text::to_lower(hit.title);
  const auto snippet = text::to_lower(hit.snippet);
  const auto host = host_of(hit.url);
  const bool citation_question = text::contains(q, "how to cite") || text::contains(q, "citation style") ||
                                 has_word(q, "apa") || has_word(q, "mla");
  const bool citation_guide =
      text::contains(title, "how to cite") || text::contains(title, "citation style") ||
      text::contains(title, "cite ai generated") || text::contains(snippet, "apa reference entry") ||
      text::contains(snippet, "source element of the reference");
  int score = citation_guide && !citation_question ? -55 : 0;
  if (host.ends_with(".gov") || host.ends_with(".gov.uk")) score += 45;
  if (host.ends_with(".edu") || host.ends_with(".ac.uk")) score += 30;
  for (std::string_view p : {"docs.", "developer.", "developers.", "support.", "help."}) {
    if (host.starts_with(p)) {
      score += 28;
      break;
    }
  }
  if (text::contains(host, "wikipedia.org")) score += 12;
  if (std::find(std::begin(kNewsDomains), std::end(kNewsDomains), host) != std::end(kNewsDomains))
    score += 14;
  for (std::string_view d : {"uefa.com", "www.uefa.com", "fifa.com", "www.fifa.com"}) {
    if (host == d) {
      score += 24;
      break;
    }
  }
  for (auto d : kSocialDomains) {
    if (on_domain(host, d)) {
      score += mentions_social_platform(question) ? 8 : -22;
      break;
    }
  }
  for (auto d : kWeakDomains) {
    if (on_domain(host, d)) {
      score -= 8;
      break;
    }
  }
  int scored = 0;
  std::string run;
  auto take = [&] {
    if (run.size() >= 4 && scored < 8 &&
        std::find(std::begin(kCitationWords), std::end(kCitationWords), run) == std::end(kCitationWords)) {
      ++scored;
      if (text::contains(title, run)) score += 4;
      if (text::contains(snippet, run)) score += 2;
      if (text::contains(host, run)) score += 32;
    }
    run.clear();
  };
  for (char c : q) {
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      run.push_back(c);
    } else {
      take();
    }
  }
  take();
  return score;
}

json search_source_cards(const std::vector<SearchHit>& hits, std::string_view question) {
  json cards = json::array();
  int number = 0;
  for (const auto& hit : hits) {
    ++number;
    std::string url(text::trim(hit.url));
    if (url.empty()) continue;
    std::string title(text::trim(hit.title));
    std::string snippet(text::trim(hit.snippet));
    if (text::char_count(snippet) > 180) snippet = text::utf8_prefix_chars(snippet, 180) + "...";
    int score = rank_search_source(question, hit);
    cards.push_back(json{{"idx", number},
                         {"index", number},
                         {"title", title.empty() ? "Untitled source" : title},
                         {"url", url},
                         {"snippet", snippet},
                         {"quality", score >= 35   ? "high"
                                     : score >= 10 ? "medium"
                                                   : "low"}});
  }
  return cards;
}

bool mentions_price_figure(std::string_view text) {
  auto cps = code_points(text);
  for (size_t i = 0; i < cps.size(); ++i) {
    if (!is_currency_symbol(cps[i])) continue;
    for (size_t k = i >= 4 ? i - 4 : 0; k < std::min(cps.size(), i + 5); ++k) {
      if (k != i && cps[k] >= '0' && cps[k] <= '9') return true;
    }
  }
  return false;
}

bool hits_bear_prices(const std::vector<SearchHit>& hits) {
  int priced = 0;
  for (const auto& h : hits) {
    if (!text::trim(h.price).empty()) return true;
    priced += mentions_price_figure(!h.title.empty() ? h.title : h.snippet) ? 1 : 0;
  }
  return priced > 1;
}

std::string clean_html_snippet(std::string_view input) {
  return text::collapse_white_space(html::replace_entities(html::drop_tags(input), html::kSnippetEntities));
}

std::optional<std::string> normalize_site_url(std::string_view input) {
  auto t = text::trim(input);
  constexpr std::string_view kStrip = "!\"',.;?";
  while (!t.empty() && kStrip.find(t.front()) != std::string_view::npos) t.remove_prefix(1);
  while (!t.empty() && kStrip.find(t.back()) != std::string_view::npos) t.remove_suffix(1);
  if (t.empty() || t.find(' ') != std::string_view::npos) return std::nullopt;
  if (t.starts_with("http://") || t.starts_with("https://")) return std::string(t);
  auto host = t.substr(0, t.find('/'));
  host = host.substr(0, host.find('?'));
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto port = host.substr(colon + 1);
    // An empty port ("localhost:") counts as digits too, so the host still reads as itself.
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      host = host.substr(0, colon);
    }
  }
  std::string h(host);
  unsigned char buf[16];
  bool ip = inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
  bool local = text::ascii_lower(h) == "localhost";
  if (!local && !ip && h.find('.') == std::string::npos) return std::nullopt;
  return std::string(local || ip ? "http://" : "https://") + std::string(t);
}

}  // namespace sivo::chat::web
