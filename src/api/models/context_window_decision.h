// The chat context window the models page shows for the active model: the lanes' resolution of
// it, under the page's planned defaults and from the facts the page gathered. The live facts (the
// main lane's /slots and /props answers, its launch arguments) are gathered by the caller and
// passed in, so the reading itself asks nothing. What the chat turn plans with is the same
// resolution bound to the turn's own sizing rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "chat/context/context_settings.h"
#include "lanes/context_window.h"

namespace sivo::api::models {

struct ContextWindowFacts {
  // The first llama-server source that answered, for a llama-server model.
  std::optional<lanes::BackendWindow> llama_server;
  std::optional<std::string> yarn_context_tokens;               // the setting row
  std::optional<std::string> long_context_acceleration_window;  // the setting row
};

// The window for an empty prompt. The page plans with the local engines' fallback window (32768)
// or the hosted one (131072) and a model limit of 65536 or 131072; the configured vLLM/SGLang
// providers and the Ollama servers are not asked, so those models read as planned.
lanes::ContextWindowResolution decide_model_context_window(std::string_view model,
                                                           const sivo::chat::ChatContextSettings& settings,
                                                           const ContextWindowFacts& facts);

}  // namespace sivo::api::models
