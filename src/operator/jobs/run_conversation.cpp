#include "operator/jobs/run_conversation.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/redact.h"
#include "core/text.h"
#include "db/stores/conversations.h"
#include "db/stores/operator_events.h"
#include "db/stores/operator_sessions.h"
#include "server/app_state.h"

namespace sivo::operator_ {
namespace {

using nlohmann::json;

constexpr size_t kTitleTaskChars = 96;
constexpr size_t kShortTitleChars = 64;

// The first character upper-cased by its full mapping (one character may become several).
std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  const std::string first = text::utf8_prefix_chars(text, 1);
  std::string upper;
  icu::UnicodeString::fromUTF8(first).toUpper(icu::Locale::getRoot()).toUTF8String(upper);
  return upper + std::string(text.substr(first.size()));
}

}  // namespace

std::string derive_operator_task_title(std::string_view task) {
  std::string current(text::trim(task));
  static constexpr std::array<std::string_view, 8> kOpeners = {
      "please ", "can you ", "could you ", "i want you to ", "i need you to ", "hey ", "ok ", "okay "};
  for (std::string_view opener : kOpeners) {
    if (text::ascii_lower(current).starts_with(opener))
      current = std::string(text::trim(std::string_view(current).substr(opener.size())));
  }
  static constexpr std::array<std::string_view, 6> kSeparators = {": ", " \u2014 ", " - ", "; ", ".\n", "\n"};
  for (std::string_view separator : kSeparators) {
    const size_t at = current.find(separator);
    if (at != std::string::npos && at > 11) current.resize(at);
  }
  if (text::char_count(current) > kShortTitleChars) {
    std::string kept = text::utf8_prefix_chars(current, kShortTitleChars);
    if (const size_t space = kept.rfind(' '); space != std::string::npos) kept.resize(space);
    current = kept + "\u2026";
  }
  current = upper_first(current);
  return current.empty() ? std::string("Operator task") : current;
}

RunConversationRows::RunConversationRows(server::AppState& state)
    : database(state.database.get()), device_id(state.device_id) {}

int64_t record_observable_run_start(RunConversationRows rows, int64_t conversation_id, std::string_view task,
                                    std::string_view session_id, std::string_view source,
                                    std::optional<uint64_t> job_id) {
  const std::string session(text::trim(session_id));
  if (conversation_id < 1 || session.empty() || !rows.database) return 0;
  db::Database& db = *rows.database;
  const std::string masked = redact::mask_secrets_in_text(task);
  const std::string title = derive_operator_task_title(masked);
  if (auto made = db::create_operator_session(db, session, conversation_id, masked, rows.device_id); !made) {
    log::out("[Operator] Failed to create observable session " + session + " for conversation " +
             std::to_string(conversation_id) + ": " + made.error().message);
    return 0;
  }
  const json event = {{"type", "op_run_started"},
                      {"session_id", session},
                      {"source", std::string(source)},
                      {"job_id", job_id ? json(*job_id) : json(nullptr)},
                      {"title", title},
                      {"full_task", masked},
                      {"device_id", rows.device_id},
                      {"conversation_mode", "shared_existing_or_created"}};
  if (auto saved = db::save_operator_event(db, conversation_id, session, event); !saved) {
    log::out("[Operator] Failed to save observable start event for conversation " +
             std::to_string(conversation_id) + ": " + saved.error().message);
    return 0;
  }
  return conversation_id;
}

int64_t create_operator_run_conversation(RunConversationRows rows, int64_t account_id, std::string_view task,
                                         std::string_view session_id, std::string_view source,
                                         std::optional<uint64_t> job_id) {
  if (!rows.database) return 0;
  const std::string masked = redact::mask_secrets_in_text(task);
  const std::string words = text::utf8_prefix_chars(text::collapse_white_space(masked), kTitleTaskChars);
  const std::string title = words.empty() ? "Operator run (" + std::string(source) + ")"
                                          : "Operator run (" + std::string(source) + "): " + words;
  Result<int64_t> made = db::insert_operator_conversation_row(*rows.database, account_id, title);
  if (!made) {
    log::out("[Operator] Failed to create observable conversation for " + std::string(source) + ": " +
             made.error().message);
    return 0;
  }
  return record_observable_run_start(rows, *made, masked, session_id, source, job_id);
}

}  // namespace sivo::operator_
