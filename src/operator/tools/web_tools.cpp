#include "operator/tools/web_tools.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/html_text.h"
#include "core/json.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "operator/run/run_context.h"
#include "operator/text/tool_call_paths.h"
#include "providers/msg_sanitize.h"
#include "screens/tool_output_caps.h"

namespace sivo::operator_ {

using nlohmann::json;

namespace {

// How the node's search text opens a result ("• title — url") before its snippet lines.
constexpr std::string_view kResultBullet = "• ";
constexpr std::string_view kTitleSeparator = " — ";

constexpr std::string_view kNextStep =
    "Do NOT retry this URL. Use the web_search result snippets you already have, or fetch a DIFFERENT "
    "source.";

// Elements whose content a reader never sees.
std::string without_hidden_elements(std::string_view html) {
  const std::string lower = text::ascii_lower(html);
  static constexpr std::array<std::string_view, 4> kHidden = {"script", "style", "noscript", "svg"};
  std::string kept;
  size_t pos = 0;
  while (pos < html.size()) {
    size_t opening = std::string::npos;
    std::string_view name;
    for (const std::string_view hidden : kHidden) {
      const size_t at = lower.find("<" + std::string(hidden), pos);
      if (at < opening) {
        opening = at;
        name = hidden;
      }
    }
    if (opening == std::string::npos) {
      kept.append(html.substr(pos));
      break;
    }
    kept.append(html.substr(pos, opening - pos));
    // Without its closing tag the element runs to the end of the page.
    const size_t closing = lower.find("</" + std::string(name), opening + 1 + name.size());
    if (closing == std::string::npos) break;
    const size_t end = lower.find('>', closing);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return kept;
}

bool is_block_element(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kBlocks = {
      "p",  "div",     "br",      "li", "tr", "h1",    "h2",     "h3",     "h4",  "h5",
      "h6", "section", "article", "ul", "ol", "table", "header", "footer", "nav", "title"};
  for (const std::string_view block : kBlocks)
    if (name == block) return true;
  return false;
}

std::string without_tags(std::string_view html) {
  std::string out;
  std::string tag;
  bool in_tag = false;
  for (const char c : html) {
    if (!in_tag) {
      if (c == '<') {
        in_tag = true;
        tag.clear();
      } else {
        out += c;
      }
      continue;
    }
    if (c != '>') {
      tag += c;
      continue;
    }
    in_tag = false;
    std::string_view name = tag;
    if (name.starts_with('/')) name.remove_prefix(1);
    name = name.substr(0, name.find_first_of("/ \t\r\n\f\v"));
    out += is_block_element(text::ascii_lower(name)) ? '\n' : ' ';
  }
  return out;
}

// One line per non-empty line, white space collapsed; a run of empty lines becomes one.
std::string normalised_lines(std::string_view text) {
  std::string out;
  bool blank_run = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = text::collapse_white_space(text.substr(start, end - start));
    if (!line.empty()) {
      out += line + "\n";
      blank_run = false;
    } else if (!blank_run) {
      out += "\n";
      blank_run = true;
    }
    start = end + 1;
  }
  return std::string(text::trim(out));
}

bool looks_like_html(std::string_view body) {
  const std::string head = text::ascii_lower(body.substr(0, 2048));
  for (const std::string_view marker : {"<!doctype", "<html", "<body", "<div", "<p"})
    if (text::contains(head, marker)) return true;
  return false;
}

std::string run_web_search(const WebToolServices& services, RunContext& run, const json& args) {
  const std::string query = call_text_arg(args, "query");
  if (text::trim(query).empty()) return "ERROR: query is required for web_search.";
  const std::string results =
      services.node.search_web(query).value_or("Search error: this node has no web search.");
  const WebSearchAnswer answer = web_search_answer(query, web_search_limit(args), results);
  // The run's hand-over points the person at the pages its research reached.
  for (const std::string& address : answer.visited) remember_visited_url(&run, address);
  return answer.text;
}

std::string run_web_fetch(const WebToolServices& services, RunContext& run, const json& args) {
  const auto address = web_fetch_address(args);
  if (!address) return "ERROR: " + address.error();
  remember_visited_url(&run, *address);
  // A fetch that fails is answered as a page whose text says why.
  if (services.http == nullptr || services.outbound == nullptr)
    return web_fetch_answer(*address, "Fetch error: this node has no outbound HTTP client.");
  PublicFetchRequest request;
  request.url = *address;
  request.total_timeout = kWebFetchRequestLimit * (kWebFetchMaxRedirects + 1);
  request.per_request_timeout = kWebFetchRequestLimit;
  request.max_redirects = kWebFetchMaxRedirects;
  request.cancel = run.cancel_token();
  const PublicFetchOutcome fetched = fetch_public_url(*services.http, std::move(request), *services.outbound);
  if (!fetched) return web_fetch_answer(*address, web_fetch_failure_line(fetched.error()));
  return web_fetch_answer(*address, fetched->response.body);
}

}  // namespace

bool is_web_tool(std::string_view name) { return name == "web_search" || name == "web_fetch"; }

size_t web_search_limit(const json& args) {
  const auto it = args.is_object() ? args.find("limit") : args.end();
  if (it == args.end() || !it->is_number_integer()) return 5;
  if (!it->is_number_unsigned() && it->get<int64_t>() < 0) return 5;
  return static_cast<size_t>(std::clamp<uint64_t>(it->get<uint64_t>(), 1, kWebSearchMaxResults));
}

std::vector<SearchResult> parse_search_results_text(std::string_view results, size_t limit) {
  std::vector<SearchResult> out;
  SearchResult open;
  bool is_open = false;
  auto close = [&] {
    if (is_open && out.size() < limit) {
      open.snippet = providers::truncate_feedback_middle(text::trim(open.snippet), kWebSearchSnippetBytes);
      out.push_back(std::move(open));
    }
    open = SearchResult{};
    is_open = false;
  };
  size_t start = 0;
  while (start <= results.size() && out.size() < limit) {
    size_t end = results.find('\n', start);
    if (end == std::string_view::npos) end = results.size();
    const std::string_view line = text::trim(results.substr(start, end - start));
    start = end + 1;
    if (line.starts_with(kResultBullet)) {
      close();
      const std::string_view rest = line.substr(kResultBullet.size());
      const size_t dash = rest.find(kTitleSeparator);
      if (dash != std::string_view::npos) {
        open.title = std::string(text::trim(rest.substr(0, dash)));
        open.url = std::string(text::trim(rest.substr(dash + kTitleSeparator.size())));
        is_open = true;
      }
    } else if (!line.empty() && is_open) {
      if (!open.snippet.empty()) open.snippet += " ";
      open.snippet += line;
    }
  }
  close();
  return out;
}

WebSearchAnswer web_search_answer(std::string_view query, size_t limit, std::string_view results) {
  WebSearchAnswer answer;
  const std::vector<SearchResult> parsed = parse_search_results_text(results, limit);
  json list = json::array();
  for (const SearchResult& r : parsed) {
    list.push_back(json{{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}});
    if (answer.visited.size() < 3 && !r.url.empty()) answer.visited.push_back(r.url);
  }
  const json raw = parsed.empty()
                       ? json(providers::truncate_feedback_middle(results, kWebSearchRawFallbackBytes))
                       : json(nullptr);
  try {
    answer.text = json{{"query", query}, {"results", std::move(list)}, {"raw_fallback", raw}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    answer.text = providers::truncate_feedback_middle(results, 2000);
  }
  return answer;
}

std::expected<std::string, std::string> web_fetch_address(const json& args) {
  const std::string url(text::trim(call_text_arg(args, "url")));
  if (url.empty()) return std::unexpected("url is required for web_fetch.");
  if (url.starts_with('<') && url.ends_with('>'))
    return std::unexpected("'" + url +
                           "' is a placeholder, not a real URL. Pass the literal page address (e.g. the url "
                           "field of a web_search result).");
  const std::string lower = text::ascii_lower(url);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return url;
  if (text::contains(lower, "://"))
    return std::unexpected("unsupported scheme in '" + url + "': only http(s) URLs can be fetched.");
  if (text::contains(url, " ") || !text::contains(url, "."))
    return std::unexpected("'" + url +
                           "' is not a URL. Use web_search to find sources, then web_fetch one "
                           "result's url.");
  return "https://" + url;
}

std::optional<std::string> detect_bot_challenge(std::string_view page) {
  if (page.size() > kBotChallengeMaxBytes) return std::nullopt;
  const std::string lower = text::ascii_lower(page);
  if (text::contains(lower, "window._cf_chl_opt") || text::contains(lower, "challenge-platform"))
    return "cloudflare challenge script";
  if (text::contains(lower, "just a moment...") &&
      (text::contains(lower, "enable javascript and cookies") || text::contains(lower, "cloudflare")))
    return "cloudflare 'Just a moment...' interstitial";
  if (text::contains(lower, "checking your browser before accessing")) return "browser-check interstitial";
  if (text::contains(lower, "verify you are a human") || text::contains(lower, "verify you are human"))
    return "human-verification wall";
  return std::nullopt;
}

std::string page_text_from_html(std::string_view html) {
  // A fetched page's references are decoded space first, then the ampersand before the angle
  // brackets.
  return normalised_lines(
      html::replace_entities(without_tags(without_hidden_elements(html)), html::kFetchedPageEntities));
}

std::string web_fetch_answer(std::string_view url, std::string_view body) {
  const std::string page = text::lossy_utf8(body);
  if (const auto kind = detect_bot_challenge(page)) {
    return dump_json(
        json{{"url", url},
             {"ok", false},
             {"error", "BOT-CHALLENGE PAGE, NOT CONTENT: the site returned an anti-bot interstitial (" +
                           *kind + "). Nothing was learned from this fetch."},
             {"next_step", kNextStep}});
  }
  std::string text =
      screens::truncate_tool_output(looks_like_html(page) ? page_text_from_html(page) : page, false);
  const bool truncated = text.size() > kWebFetchTextBytes;
  if (truncated) text = providers::truncate_feedback_middle(text, kWebFetchTextBytes);
  return dump_json(
      json{{"url", url}, {"text", text}, {"truncated", truncated}, {"note", kFetchedTextNote}});
}

std::string web_fetch_failure_line(const HttpError& error) {
  if (error.kind == HttpErrorKind::blocked) return "Fetch blocked: " + error.message;
  if (error.message.starts_with("too many redirects")) return "Fetch error: too many redirects";
  return "Fetch error: " + error.message;
}

std::string run_web_tool(const WebToolServices& services, RunContext& run, std::string_view name,
                         const json& args) {
  return name == "web_search" ? run_web_search(services, run, args) : run_web_fetch(services, run, args);
}

}  // namespace sivo::operator_
