#include "chat/turn/engine_refusal.h"

#include <fmt/format.h>

#include <string>

#include "context/cascade_compress.h"
#include "core/log.h"

namespace sivo::chat {

RefusalStep settle_engine_refusal(const EngineRefusal& refusal, FailureNote& failure, bool& retried,
                                  context::MessageList& messages) {
  const FailureKind kind = classify_failure(refusal.status, refusal.body);
  std::string detail = failure_detail(refusal.status, refusal.body);
  if (kind != FailureKind::context_capacity) {
    note_failure(failure, kind, refusal.model, detail);
    return RefusalStep::noted;
  }
  if (retried) {
    // The note already tells of the first refusal and of the shorter list asked for.
    set_capacity_detail(failure, failure.detail + std::string(kRetryStillDidNotFitDetail));
    return RefusalStep::still_too_long;
  }
  std::optional<context::HalvedHistory> halved = context::drop_older_history_half(messages);
  if (!halved) {
    note_failure(failure, kind, refusal.model, detail);
    return RefusalStep::noted;
  }
  retried = true;
  log::out(fmt::format("{} rebuilding from the checkpoint: dropped {} older messages, {} left", refusal.log_tag,
                       halved->dropped, halved->messages.size()));
  detail += fmt::format(" Asking again with the {} oldest messages dropped.", halved->dropped);
  note_failure(failure, kind, refusal.model, detail);
  messages = std::move(halved->messages);
  return RefusalStep::ask_again;
}

}  // namespace sivo::chat
