#include "chat/web/web_lookup_block.h"

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace sivo::chat::web {

std::string search_log_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string format_web_lookup_block(std::string_view query, const WebSearchOutcome& outcome) {
  const std::string searched = search_log_quoted(query);
  if (outcome.results.empty()) {
    return fmt::format(
        "[Web lookup] Searched the web for {}: no usable results came back. Tell the user you looked this up "
        "and "
        "could not find it, and what you searched for. Do not answer from memory, and do not turn the empty "
        "result "
        "into a negative such as \"no one\", \"there is no\" or \"does not exist\" - nothing found is not "
        "evidence "
        "of absence.",
        searched);
  }
  std::string block =
      fmt::format("[Web lookup] Searched the web for {} (via {}). Results:", searched, outcome.backend);
  for (size_t i = 0; i < outcome.results.size() && i < 6; ++i) {
    const auto& hit = outcome.results[i];
    if (hit.title.empty() && hit.snippet.empty()) continue;  // keeps its number
    std::string snippet(text::trim(hit.snippet));
    if (text::char_count(snippet) > 260) snippet = text::utf8_prefix_chars(snippet, 260) + "...";
    block += fmt::format("\n[{}] {} - {} ({})", i + 1, hit.title, snippet, hit.url);
  }
  block +=
      "\nAnswer only what these results state, citing [n]. If they do not contain the specific thing asked, "
      "say you "
      "could not find it in the search results and what you searched for; never answer that no one or "
      "nothing "
      "exists because it is absent here, and never fill the gap from memory.";
  return block;
}

boost::asio::awaitable<std::string> build_web_lookup_block(server::AppState& state, std::string query) {
  std::string trimmed(text::trim(query));
  auto search_text = trimmed;
  auto outcome = co_await search_web_backends(state, std::move(search_text));
  log::out(fmt::format("[Search] chat lookup searched [{}] -> {} result(s) via {}", search_log_quoted(trimmed),
                       outcome.results.size(), outcome.backend));
  co_return format_web_lookup_block(trimmed, outcome);
}

}  // namespace sivo::chat::web
