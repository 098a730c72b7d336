#include "api/models/context_window_decision.h"

#include "context/context_mode.h"
#include "context/context_plan.h"
#include "core/model_ref.h"
#include "core/text.h"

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
    return context::cap_context_limit(local ? 65536 : 131072, override_window, cap);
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
