#include "chat/prompt/prompt_composition_log.h"

#include <fmt/format.h>

#include "chat/prompt/chat_system_prompt.h"
#include "context/token_estimate.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "sivo_chat_prompt_embedded.h"

namespace sivo::chat {
namespace {

constexpr size_t kHeadChars = 90;

std::string last_chars(std::string_view text, size_t n) {
  const size_t count = text::char_count(text);
  if (count <= n) return std::string(text);
  // Skip whole characters from the front until n remain.
  std::string_view rest = text;
  for (size_t skip = count - n; skip > 0 && !rest.empty(); --skip) {
    size_t step = 1;
    while (step < rest.size() && (static_cast<unsigned char>(rest[step]) & 0xC0) == 0x80) ++step;
    rest.remove_prefix(step);
  }
  return std::string(rest);
}

// Log lines are single lines: line breaks show as blanks.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> named_prompt_pieces(const ChatPromptPieces& pieces,
                                                                     bool tool_loop) {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("identity", pieces.identity);
  out.emplace_back("preamble", pieces.preamble);
  out.emplace_back("guardian", pieces.compact ? std::string() : pieces.guardian);
  out.emplace_back("session", pieces.session.value_or(""));
  out.emplace_back("reminder_rule", std::string(prompt_resources::reminder_rule_txt()));
  out.emplace_back("stable", pieces.stable);
  out.emplace_back("capability", pieces.capability.value_or(""));
  out.emplace_back("tool_loop", tool_loop ? std::string(mid_answer_search_text()) : std::string());
  out.emplace_back("block", pieces.block);
  return out;
}

std::vector<std::string> prompt_composition_lines(const ChatPromptPieces& pieces, bool tool_loop) {
  const std::string& block = pieces.block;
  const auto holds = [&block](std::string_view what) { return block.find(what) != std::string::npos; };
  std::vector<std::string> lines;
  lines.push_back(fmt::format("[Chat] prefix compact={} len={} head={}", pieces.compact, block.size(),
                              one_line(text::utf8_prefix_chars(pieces.preamble, kHeadChars))));
  lines.push_back(
      fmt::format("[ChatCompose] composed={} seam={} json_tool_syntax={} search_syntax={} "
                  "web_capability={} tail={}",
                  !block.empty(), tool_loop, holds("TOOLS YOU CAN USE"), holds("<search>your query</search>"),
                  holds("receive live web results"), one_line(last_chars(block, kHeadChars))));
  return lines;
}

std::string prompt_pieces_line(const ChatPromptPieces& pieces, bool tool_loop) {
  std::string line = "[PromptPieces]";
  for (const auto& [name, piece] : named_prompt_pieces(pieces, tool_loop)) {
    if (text::is_blank(piece)) continue;
    line +=
        fmt::format(" {}={}c/~{}t", name, text::char_count(piece), context::estimate_text_tokens("", piece));
  }
  return line;
}

}  // namespace sivo::chat
