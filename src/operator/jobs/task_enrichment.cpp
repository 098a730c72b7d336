#include "operator/jobs/task_enrichment.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "context/structured_handoff.h"
#include "core/request_context.h"
#include "core/text.h"
#include "db/stores/conversations.h"
#include "db/stores/messages.h"
#include "operator/text/artifact_request_check.h"
#include "operator/text/small_text.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

std::string collapsed(std::string_view text) {
  std::string out;
  bool blank = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string text_member(const json& message, const char* key, std::string fallback) {
  const auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool listed_ignoring_case(const std::vector<std::string>& list, const std::string& item) {
  const std::string lower = text::ascii_lower(item);
  return std::ranges::any_of(list, [&](const std::string& e) { return text::ascii_lower(e) == lower; });
}

std::string strip_name_word(std::string_view word) {
  auto keep = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '\'' || (c & 0x80); };
  while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
  while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
  return std::string(word);
}

// Names after "called ", "named ", "call it ", "name it ": up to three capitalised words.
void add_names(const std::string& text, std::vector<std::string>& names) {
  const std::string lower = text::ascii_lower(text);
  for (const std::string_view marker : {"called ", "named ", "call it ", "name it "}) {
    for (size_t at = lower.find(marker); at != std::string::npos;
         at = lower.find(marker, at + marker.size())) {
      std::vector<std::string> kept;
      for (const std::string_view blank_separated :
           blank_separated_words(std::string_view(text).substr(at + marker.size()))) {
        if (kept.size() >= 3) break;
        const std::string word = strip_name_word(blank_separated);
        if (word.empty() || !std::isupper(static_cast<unsigned char>(word.front()))) break;
        kept.push_back(word);
      }
      std::string name;
      for (const auto& w : kept) name += (name.empty() ? "" : " ") + w;
      if (name.size() >= 3 && std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
  }
}

void add_quoted(const std::string& text, std::vector<std::string>& names) {
  size_t piece = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '"') continue;
    if (piece % 2 == 1) {
      const std::string quoted(text::trim(std::string_view(text).substr(start, i - start)));
      if (quoted.size() >= 3 && quoted.size() <= 40 && std::ranges::find(names, quoted) == names.end())
        names.push_back(quoted);
    }
    ++piece;
    start = i + 1;
  }
}

}  // namespace

std::string enrich_operator_task_with_conversation(db::Database& db, int64_t account_id, bool enabled,
                                                   int64_t conversation_id, const std::string& task) {
  if (!enabled || conversation_id < 1) return task;
  // Only the account's own conversation is read into its run.
  RequestContext ctx;
  ctx.account_id = account_id;
  const auto own = db::conversation_belongs_to_account(db, &ctx, conversation_id);
  if (!own || !*own) return task;

  std::string shared;
  if (auto recent = db::recent_messages(db, conversation_id, 12); recent && recent->is_array()) {
    std::vector<std::string> lines;
    for (const auto& message : *recent) {
      const std::string content = collapsed(text_member(message, "content", ""));
      if (content.empty()) continue;
      lines.push_back("- " + text_member(message, "role", "message") + ": " +
                      text::utf8_prefix_chars(content, 700));
    }
    if (!lines.empty()) {
      shared =
          "## Shared conversation context\nThese are prior messages from the same Sivo conversation, "
          "possibly from "
          "another authenticated local/private surface. Use them as context for this Operator run; do not "
          "expose "
          "raw tool traces back into main chat.\n";
      for (size_t i = 0; i < lines.size(); ++i) shared += (i ? "\n" : "") + lines[i];
    }
  }

  std::string distilled;
  // No messages, no state: the hand-off of an empty list is only its headings.
  if (auto older = db::recent_messages(db, conversation_id, 80);
      older && older->is_array() && !older->empty()) {
    const context::MessageList list(older->begin(), older->end());
    const std::string handoff = context::compact_to_structured_handoff(list, 3000);
    if (!text::trim(handoff).empty())
      distilled = "## Conversation state (distilled - the artifact must reflect these specifics)\n" + handoff;
  }

  std::string request = task;
  if (auto recent = db::recent_messages(db, conversation_id, 12); recent && recent->is_array()) {
    std::string user_text;
    for (const auto& message : *recent) {
      if (text_member(message, "role", "") != "user") continue;
      user_text += (user_text.empty() ? "" : "\n") + text_member(message, "content", "");
    }
    std::vector<std::string> handles = extract_user_addresses(user_text);
    std::vector<std::string> names;
    add_names(user_text, names);
    add_quoted(user_text, names);
    if (names.size() > 4) names.resize(4);
    for (const auto& name : names)
      if (!listed_ignoring_case(handles, name)) handles.push_back(name);
    if (handles.size() > 6) handles.resize(6);
    if (!handles.empty()) {
      request +=
          "\n\n## Must appear in the finished artifact\nThe user gave these - copy them exactly, never "
          "substitute a generic placeholder:\n";
      for (size_t i = 0; i < handles.size(); ++i) request += (i ? "\n- " : "- ") + handles[i];
    }
  }

  if (shared.empty() && distilled.empty()) return request;
  std::string out;
  for (const std::string* block : {&shared, &distilled})
    if (!block->empty()) out += *block + "\n\n";
  return out + "## Operator request\n" + request;
}

}  // namespace sivo::operator_
