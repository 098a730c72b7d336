#include "chat/turn/unanswered_turn.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/log.h"

namespace sivo::chat {

namespace asio = boost::asio;

namespace {

// Built outside the coroutine: g++ 12 miscompiles braced initialisers of string literals in one.
Explanation no_chat_model_explanation(std::string text) {
  Explanation e;
  e.code = "NO_CHAT_MODEL";
  e.headline = "No chat model is installed";
  e.text = std::move(text);
  return e;
}

}  // namespace

asio::awaitable<void> tell_unanswered_turn(const FailureNote& failure, const FallbackModelName& fallback_model,
                                           const TurnEventSend& send, std::string_view log_tag,
                                           const MissingModelNote& missing_model) {
  std::optional<Explanation> explanation = explain_failure(failure);
  const bool nothing_answered = !failure.kind || *failure.kind == FailureKind::backend_unavailable;
  std::optional<std::string> missing;
  if (nothing_answered && missing_model) {
    // Named before the await: g++ 12 may destroy a temporary of an awaited call twice.
    std::string tried = failure.kind ? failure.label : std::string();
    asio::awaitable<std::optional<std::string>> asking = missing_model(std::move(tried));
    missing = co_await std::move(asking);
  }
  if (missing) {
    explanation = no_chat_model_explanation(std::move(*missing));
  } else if (!explanation) {
    std::string label;
    if (fallback_model) label = co_await fallback_model();
    explanation = explain(FailureKind::backend_unavailable, label, kNoLaneTookItDetail);
  }
  log::out(fmt::format("{} the turn ends with nothing to show: {} - {}", log_tag, explanation->code,
                       explanation->text));
  const nlohmann::ordered_json event = failure_error_event(*explanation);
  co_await send(event);
}

}  // namespace sivo::chat
