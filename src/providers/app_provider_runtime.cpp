#include "providers/app_provider_runtime.h"

#include "server/app_state.h"

namespace sivo::providers {

std::shared_ptr<ProviderRuntime> provider_runtime(server::AppState& state, const Env& env) {
  return state.provider_runtime.write([&](std::shared_ptr<ProviderRuntime>& held) {
    if (!held) held = std::make_shared<ProviderRuntime>(ProviderRuntime::concurrency_limit_from(env));
    return held;
  });
}

ProviderCallContext provider_call_context(server::AppState& state, ProviderRuntime& runtime, const Env& env,
                                          Clock& clock, ProviderCallScope scope) {
  return ProviderCallContext{*state.http_client, runtime, env, clock, std::move(scope)};
}

}  // namespace sivo::providers
