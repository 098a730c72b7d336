// The operator's model and provider tools: model_list, model_search, model_download, model_switch,
// provider_list, provider_add, provider_remove, provider_test and provider_models. None of them
// touches model files, lanes or settings itself: each calls the node's own route on 127.0.0.1
// with the run account's operator bearer, so a tool and the web UI change things the same way,
// and turns the JSON answer into a short text. No answer ever carries a provider's key.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "operator/tools/local_api.h"
#include "providers/model_provider.h"

namespace sivo::operator_ {

bool is_model_tool(std::string_view name);

// A model reference with "/" must name an enabled configured provider before the "/" and a model
// after it: the provider id, or an error; a name without "/" is a local model (empty id).
Result<std::string> check_external_model_ref(const std::vector<providers::ModelProvider>& providers,
                                             std::string_view ref);

// Runs one of the nine tools. `providers` is what model_switch checks its reference against.
std::string run_model_tool(const LocalApi& api, std::string_view tool, const nlohmann::json& args,
                           const std::vector<providers::ModelProvider>& providers);

}  // namespace sivo::operator_
