#include "api/models/context_window_decision.h"

#include <algorithm>

#include "context/context_mode.h"
#include "core/model_ref.h"
#include "core/text.h"
#include "context/context_plan.h"
#include "context/local_model_profile.h"

namespace sivo::api::models {

lanes::ContextWindowResolution decide_model_context_window(std::string_view model,
                                                           const chat::ChatContextSettings& settings,
                                                           const ContextWindowFacts& facts) {
  const bool local = is_local_engine_model(text::trim(model));
  lanes::ContextWindowInputs in;
  in.model = std::string(model);
  in.initial_context_plan = [local] { return local ? 32768u : 131072u; };
  // The page's model limit within the cap; an override below it replaces it.
  in.model_context_limit = [local](std::optional<uint32_t> override_window, uint32_t cap) {
    const uint32_t limit = std::clamp<uint32_t>(local ? 65536 : 131072, context::kMinContextWindow,
                                                std::max(cap, context::kMinContextWindow));
    if (override_window && *override_window != 0 && *override_window < limit)
      return std::max(*override_window, context::kMinContextWindow);
    return limit;
  };
  in.auto_context_window = [model = in.model](uint32_t prompt_tokens, uint32_t cap) {
    return context::auto_context_window(model, prompt_tokens, cap);
  };
  in.yarn_context_tokens = facts.yarn_context_tokens;
  in.long_context_acceleration_window = facts.long_context_acceleration_window;
  in.chat_context_mode = context::normalize_context_mode(settings.mode);
  in.chat_context_window_override = settings.window_override;
  return lanes::resolve_context_window(in, lanes::BackendReports{.llama_server = facts.llama_server});
}

}  // namespace sivo::api::models
