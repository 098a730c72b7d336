// Tool-call and search markup removed from an answer.
#include "chat/reply/tool_markup.h"

#include <array>

#include "chat/reply/progress_text.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/text_scan.h"

namespace sivo::chat {
namespace {

constexpr std::array<std::string_view, 6> kToolNames = {
    "web_search", "search_web", "browse", "web.run", "tool_call", "function_call",
};
constexpr std::string_view kFence = "```";

struct TagHit {
  size_t at = std::string_view::npos;  // the "<"
  size_t end = 0;                      // past the tag, and past its closing tag when there is one
};

// The earliest tool tag of the rest, whatever its name: text in front of a removed tag is
// searched as well, so no tag survives because a tag of another name came later.
TagHit earliest_tool_tag(std::string_view rest) {
  TagHit best;
  for (std::string_view name : kToolNames) {
    const std::string open = "<" + std::string(name);
    const size_t at = rest.find(open);
    if (at == std::string_view::npos || at >= best.at) continue;
    const size_t gt = rest.find('>', at + open.size());
    if (gt == std::string_view::npos) continue;
    size_t end = gt + 1;
    const std::string close = "</" + std::string(name) + ">";
    if (const size_t c = rest.find(close, end); c != std::string_view::npos) end = c + close.size();
    best = {at, end};
  }
  return best;
}

// The end of the balanced JSON object that opens at `open` (braces counted outside quoted
// strings, escapes skipped), or npos when it does not close.
size_t object_end(std::string_view text, size_t open) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') ++i;
      else if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    else if (c == '{') ++depth;
    else if (c == '}' && --depth == 0) return i + 1;
  }
  return std::string_view::npos;
}

// An object in the shape a model writes a tool call in its own syntax: a "name" text and its
// arguments ("arguments", "parameters" or "input", an object or a JSON text), beside at most an
// id and a type; or the same shape under "function".
bool is_bare_call_object(const nlohmann::json& doc) {
  if (!doc.is_object()) return false;
  if (doc.size() <= 3 && doc.contains("function") && doc["function"].is_object())
    return is_bare_call_object(doc["function"]);
  const auto name = doc.find("name");
  if (name == doc.end() || !name->is_string()) return false;
  bool arguments = false;
  for (const auto& [key, value] : doc.items()) {
    if (key == "arguments" || key == "parameters" || key == "input") {
      if (!value.is_object() && !value.is_string()) return false;
      arguments = true;
    } else if (key != "name" && key != "id" && key != "type") {
      return false;
    }
  }
  return arguments;
}

}  // namespace

std::string without_bare_call_objects(std::string_view text) {
  std::string out;
  size_t from = 0;
  bool removed = false;
  size_t at = 0;
  while ((at = text.find_first_of("{`", at)) != std::string_view::npos) {
    if (text.substr(at, kFence.size()) == kFence) {
      // A code block is kept whole.
      const size_t closing = text.find(kFence, at + kFence.size());
      if (closing == std::string_view::npos) break;
      at = closing + kFence.size();
      continue;
    }
    if (text[at] == '`') {
      ++at;
      continue;
    }
    const size_t end = object_end(text, at);
    if (end == std::string_view::npos) break;
    const auto doc = parse_json(text.substr(at, end - at));
    if (doc && is_bare_call_object(*doc)) {
      out.append(text.substr(from, at - from));
      from = end;
      removed = true;
    }
    at = end;
  }
  if (!removed) return std::string(text);
  out.append(text.substr(from));
  text::squeeze_blank_lines(out);
  return std::string(text::trim(out));
}

size_t unclosed_object_start(std::string_view text) {
  size_t at = 0;
  while ((at = text.find_first_of("{`", at)) != std::string_view::npos) {
    if (text.substr(at, kFence.size()) == kFence) {
      const size_t closing = text.find(kFence, at + kFence.size());
      if (closing == std::string_view::npos) return std::string_view::npos;
      at = closing + kFence.size();
      continue;
    }
    if (text[at] == '`') {
      ++at;
      continue;
    }
    const size_t end = object_end(text, at);
    if (end == std::string_view::npos) {
      // A call object's first key is a JSON string: a brace followed by anything else is prose
      // (a model's "{" in a sentence), and holding from it would hold the rest of the answer.
      const size_t next = text.find_first_not_of(" \t\r\n", at + 1);
      if (next == std::string_view::npos || text[next] == '"') return at;
      ++at;
      continue;
    }
    at = end;
  }
  return std::string_view::npos;
}

std::string strip_tool_markup(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    if (const TagHit tag = earliest_tool_tag(rest); tag.at != std::string_view::npos) {
      out.append(rest.substr(0, tag.at));
      rest.remove_prefix(tag.end);
      continue;
    }
    const size_t fence = rest.find(kFence);
    if (fence == std::string_view::npos) break;
    const size_t line_end = std::min(rest.find('\n', fence), rest.size());
    const size_t closing = rest.find(kFence, line_end);
    if (closing == std::string_view::npos) break;
    const std::string info = text::ascii_lower(text::trim(rest.substr(fence + 3, line_end - fence - 3)));
    if (text::starts_with_any(info, kToolNames)) {
      out.append(rest.substr(0, fence));
    } else {
      // An ordinary code block: kept whole, and the search goes on after it.
      out.append(rest.substr(0, closing + kFence.size()));
    }
    rest.remove_prefix(closing + kFence.size());
  }
  out.append(rest);
  text::squeeze_blank_lines(out);
  return std::string(text::trim(out));
}

std::string strip_search_markup(std::string_view text) {
  constexpr std::string_view kOpen = "<search>";
  constexpr std::string_view kClose = "</search>";
  std::string_view source = text;
  if (const size_t last = source.rfind(kOpen);
      last != std::string_view::npos && source.find(kClose, last) == std::string_view::npos) {
    source = source.substr(0, last);
  }
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = source.find(kOpen, pos);
    const size_t close = open == std::string_view::npos ? open : source.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) break;
    out.append(source.substr(pos, open - pos));
    pos = close + kClose.size();
  }
  out.append(source.substr(pos));
  return clean_progress_text(strip_tool_markup(out));
}

bool strip_unexecuted_tool_call(std::string& answer) {
  const bool tagged =
      answer.find("<tool_call") != std::string::npos || answer.find("<function_call") != std::string::npos;
  const bool named = answer.find("\"name\"") != std::string::npos;
  if (!tagged && !named) return false;
  std::string stripped = tagged ? strip_tool_markup(answer) : answer;
  if (named) stripped = without_bare_call_objects(stripped);
  if (stripped == answer) return false;
  log::out("[chat] removed a tool call from the answer (nothing executed it)");
  answer = std::move(stripped);
  return true;
}

boost::asio::awaitable<void> remove_unexecuted_tool_call(std::string& answer,
                                                         const ReplaceSender& send_replace) {
  if (!strip_unexecuted_tool_call(answer)) co_return;
  if (send_replace) co_await send_replace(answer);
}

}  // namespace sivo::chat
