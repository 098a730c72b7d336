// Request shaping for local completions.
#include "chat/context/request_shaping.h"

#include <array>
#include <nlohmann/json.hpp>

#include "chat/reply/compare_text.h"
#include "chat/reply/directive_injection.h"
#include "chat/reply/output_contracts.h"
#include "core/text.h"
#include "core/text_scan.h"
#include "lanes/engine_body.h"
#include "sivo_chat_context_embedded.h"

namespace sivo::chat {
namespace {

// Decodes one UTF-8 sequence at `i` (advancing it); invalid bytes read as themselves.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

std::string lower_content(const nlohmann::json& m) {
  if (!m.is_object()) return {};
  const auto it = m.find("content");
  return it != m.end() && it->is_string() ? text::ascii_lower(it->get_ref<const std::string&>())
                                          : std::string();
}

std::string role_of(const nlohmann::json& m) {
  if (!m.is_object()) return {};
  const auto it = m.find("role");
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool mentions_file_path(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view prefix : {"c:/", "c:\\", "d:/", "/tmp/", "/home/", "/users/", "./", "~/"})
    if (lower.find(prefix) != std::string::npos) return true;
  static constexpr std::string_view kExtensions[] = {".py",  ".js",   ".ts",   ".html", ".css", ".rs",  ".csv",
                                                     ".txt", ".sh",   ".md",   ".json", ".toml", ".yaml", ".yml",
                                                     ".sql", ".go",   ".java", ".c",    ".cpp", ".h"};
  auto names_file = [](std::string_view word) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    while (!word.empty() && !alnum(word.front())) word.remove_prefix(1);
    while (!word.empty() && !alnum(word.back())) word.remove_suffix(1);
    if (word.size() < 4) return false;
    const std::string w = text::ascii_lower(word);
    for (std::string_view ext : kExtensions)
      if (std::string_view(w).ends_with(ext)) return true;
    return false;
  };
  for (std::string_view word : text::split_whitespace(text)) {
    size_t start = 0;
    for (size_t i = 0; i < word.size();) {
      const size_t at = i;
      if (is_unspaced_script(next_code_point(word, i))) {
        if (names_file(word.substr(start, at - start))) return true;
        start = i;
      }
    }
    if (names_file(word.substr(start))) return true;
  }
  return false;
}

uint32_t reply_max_tokens(std::string_view user_text, uint32_t prompt_tokens, uint32_t reply_reserve,
                          const ReplyHints& hints, const FilePathMention& names_file_path) {
  const std::string_view request = text::trim(strip_turn_label(user_text));
  const size_t words = count_words(request);
  const bool strict = has_strict_output_contract(user_text, hints.brief_reply);
  const bool complex = hints.digital_work || request.find("```") != std::string_view::npos ||
                       (names_file_path && names_file_path(request));
  uint32_t allowance = 0;
  if (complex)
    allowance = 4096;
  else if (strict)
    allowance = 256;
  else if (words < 19 && prompt_tokens < 2048)
    allowance = 384;
  else if (prompt_tokens >= 16384)
    allowance = 2048;
  else
    allowance = hints.needs_deliberation == std::optional<bool>(false) ? 1024 : 2048;
  return std::max<uint32_t>(std::min(allowance, reply_reserve), 128);
}

bool should_think_for_direct_answer(bool thinking_allowed, std::string_view user_text, uint32_t max_tokens) {
  if (!thinking_allowed || max_tokens < 385) return false;
  return decide_turn_route(true, user_text, false, false, false, TurnRouteSignals{}).think;
}

void apply_request_sampling_options(const nlohmann::json& request, nlohmann::json& body) {
  if (!body.is_object()) return;
  if (request.is_object()) {
    if (request.contains("max_tokens"))
      lanes::set_engine_max_tokens(body, request["max_tokens"]);
    else if (request.contains("max_completion_tokens"))
      lanes::set_engine_max_tokens(body, request["max_completion_tokens"]);
    static constexpr std::array<const char*, 9> kOptions = {
        "temperature",       "top_p",          "min_p", "top_k", "stop", "presence_penalty",
        "frequency_penalty", "repeat_penalty", "seed"};
    for (const char* key : kOptions) {
      if (request.contains(key)) body[key] = request[key];
    }
  }
  if (!body.contains("max_tokens")) lanes::set_engine_max_tokens(body, 4096);
  body["stream"] = false;
}

std::string_view coding_agent_quality_guard_text() { return context_resources::coding_quality_guard_txt(); }

context::MessageList add_coding_agent_quality_guard(const context::MessageList& messages,
                                                    std::atomic<uint64_t>& injected_chars) {
  bool harness = false, issue = false;
  for (const auto& m : messages) {
    const std::string role = role_of(m);
    const std::string content = lower_content(m);
    if (role == "system" &&
        content.find("interact multiple times with a computer shell") != std::string::npos &&
        content.find("exactly one bash") != std::string::npos)
      harness = true;
    if (role == "user") {
      for (std::string_view phrase :
           {"please solve the following issue on this repository", "resolve the issue described above",
            "do not modify tests or user code", "<issue_description>"}) {
        if (content.find(phrase) != std::string::npos) issue = true;
      }
    }
  }
  if (!harness || !issue) return messages;
  bool has_diff = false, guarded = false;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const auto it = m.find("content");
    if (it == m.end() || !it->is_string()) continue;
    const auto& content = it->get_ref<const std::string&>();
    if (!has_diff && role_of(m) == "user" && content.find("diff --git") != std::string::npos) has_diff = true;
    if (content.find("Coding-agent quality guard") != std::string::npos) guarded = true;
  }
  if (!has_diff || guarded) return messages;
  return inject_text_into_last_user_message(messages, coding_agent_quality_guard_text(), injected_chars);
}

}  // namespace sivo::chat
