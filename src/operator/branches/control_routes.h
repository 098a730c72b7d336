// The operator's routes for sentences that change the device's models rather than build anything:
// adding a remote model provider with its key, and switching the chat's or the operator's model
// (an installed model, a provider's model, or a store download of a model not yet installed).
// Neither asks a model; each outward step waits for the person's consent in the operator panel.
// Both change the whole device, so only the owner's runs take them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "operator/run/operator_result.h"
#include "operator/run/run_context.h"
#include "operator/tools/tool_bus.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::operator_ {

// The provider-control parse, then the model-control parse, of the run's core request: the run's
// whole result when one of them takes it, nothing when the request is not such a sentence.
boost::asio::awaitable<std::optional<OperatorResult>> run_control_sentence_route(
    server::AppState& state, std::shared_ptr<RunContext> run, uint16_t server_port);

// Saves the provider through the node's provider route after the person's consent.
boost::asio::awaitable<OperatorResult> run_provider_add_route(server::AppState& state,
                                                              std::shared_ptr<RunContext> run,
                                                              ProviderRecord record, uint16_t server_port);

// Switches the target's lanes to the model: a provider's model directly, else the best installed
// match, else the first store hit is downloaded (after consent naming it and its size).
boost::asio::awaitable<OperatorResult> run_deterministic_model_control(server::AppState& state,
                                                                       std::shared_ptr<RunContext> run,
                                                                       ModelSwitchChoice choice,
                                                                       uint16_t server_port);

// True when the request points at a model runtime or provider outside the local .gguf files:
// "z.ai", one of the words ollama, vllm, sglang, glm, zai, or a tagged name such as qwen3:8b.
bool request_allows_external_models(std::string_view request);

// The installed name that matches the reference best (shortest within the first pass that finds
// any): exact .gguf keys, exact other keys (external only), then contained keys in the same order.
std::optional<std::string> best_installed_match(const std::vector<std::string>& names,
                                                std::string_view reference, bool allow_external);

}  // namespace sivo::operator_
