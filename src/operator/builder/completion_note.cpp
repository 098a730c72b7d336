#include "operator/builder/completion_note.h"

#include "core/text.h"
#include "core/text_scan.h"
#include "operator/builder/web_repair.h"

namespace sivo::operator_::builder {

using nlohmann::json;

namespace {

constexpr const char* kCompletionNoteSystem =
    "You are Sivo, a friendly local AI assistant talking to the user after finishing a coding task. In ONE "
    "or "
    "TWO short sentences, warmly and specifically say what you did and WHY - like a helpful colleague "
    "reporting "
    "back. Mention the concrete change (file, function, the actual fix or what you built). No preamble like "
    "'Sure'/'I have', no markdown, no bullet points, no restating the task verbatim. If tests failed, be "
    "honest "
    "about it briefly.";

constexpr size_t kNoteMaxChars = 600;

}  // namespace

json completion_note_request(const std::string& model, std::string_view task, std::string_view details) {
  return repair_request(model, kCompletionNoteSystem,
                        "Task: " + std::string(task) +
                            "\n\nResult details: " + text::utf8_prefix_chars(details, kNoteMaxChars) +
                            "\n\nNow explain warmly in 1-2 sentences.",
                        0.4, 140);
}

std::optional<std::string> read_completion_note(const Result<json>& reply) {
  // The operator's model call hands every engine's answer back as one message: a reply without it
  // holds no note.
  if (!reply) return std::nullopt;
  const json::json_pointer content("/message/content");
  if (!reply->contains(content) || !reply->at(content).is_string()) return std::nullopt;
  const std::string note(text::trim(reply->at(content).get<std::string>()));
  if (note.empty() || text::char_count(note) > kNoteMaxChars || text::contains(note, "<tool_call>") ||
      note.starts_with('{'))
    return std::nullopt;
  return note;
}

boost::asio::awaitable<std::optional<std::string>> compose_completion_note(NoteModelCall call, std::string model,
                                                                           std::string task, std::string details) {
  if (text::trim(model).empty() || !call) co_return std::nullopt;
  auto asking = call(completion_note_request(model, task, details));
  const Result<json> reply = co_await std::move(asking);
  co_return read_completion_note(reply);
}

}  // namespace sivo::operator_::builder
