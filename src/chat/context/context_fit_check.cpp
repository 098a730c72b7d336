// The chat turn's call of the context fitter.
#include "chat/context/context_fit_check.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "context/context_fit.h"

namespace sivo::chat {

Result<bool> fit_context_changed(std::string_view model, context::MessageList& messages,
                                 context::ContextBudget& plan, ContextCheckpoint& checkpoint) {
  const size_t before = messages.size();
  const context::FitOutcome outcome = context::fit_context(model, messages, plan, &checkpoint);
  if (const auto* refused = std::get_if<context::CannotFitOutcome>(&outcome)) return fail(refused->message);
  return std::holds_alternative<context::TrimmedOutcome>(outcome) || messages.size() != before;
}

}  // namespace sivo::chat
