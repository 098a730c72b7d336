// The chat turn's call of the context fitter.
#include "chat/context/context_fit_check.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "lanes/context_fit.h"

namespace sivo::chat {

Result<bool> fit_context_changed(std::string_view model, lanes::MessageList& messages,
                                 lanes::ContextBudget& plan, ContextCheckpoint& checkpoint) {
  const size_t before = messages.size();
  const lanes::FitOutcome outcome = lanes::fit_context(model, messages, plan, &checkpoint);
  if (const auto* refused = std::get_if<lanes::CannotFitOutcome>(&outcome)) return fail(refused->message);
  return std::holds_alternative<lanes::TrimmedOutcome>(outcome) || messages.size() != before;
}

}  // namespace sivo::chat
