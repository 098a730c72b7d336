#include "providers/app_provider_runtime.h"

#include <filesystem>

#include "db/database.h"
#include "lanes/lane_runtime_state.h"
#include "server/app_state.h"

namespace sivo::providers {

std::shared_ptr<ProviderRuntime> provider_runtime(server::AppState& state, const Env& env) {
  return state.provider_runtime.write([&](std::shared_ptr<ProviderRuntime>& held) {
    if (!held) held = std::make_shared<ProviderRuntime>(ProviderRuntime::concurrency_limit_from(env));
    return held;
  });
}

Result<ProviderKeyVault> provider_key_vault(const server::AppState& state) {
  if (!state.database || state.database->is_in_memory())
    return fail("no data folder for the provider key file");
  auto folder = std::filesystem::path(state.database->path()).parent_path();
  if (folder.empty()) folder = std::filesystem::current_path();
  return ProviderKeyVault::open(folder);
}

Result<std::string> seal_stored_secret(const server::AppState& state, std::string_view clear) {
  auto vault = provider_key_vault(state);
  if (!vault) return std::unexpected(vault.error());
  return vault->seal(clear);
}

std::optional<std::string> open_stored_secret(const server::AppState& state, std::string_view sealed) {
  auto vault = provider_key_vault(state);
  if (!vault) return std::nullopt;
  auto opened = vault->unseal(sealed);
  if (!opened) return std::nullopt;
  return *opened;
}

ProviderCallContext provider_call_context(server::AppState& state, ProviderRuntime& runtime, const Env& env,
                                          Clock& clock, ProviderCallScope scope) {
  // A call ends with the node's stop unless its caller gives it a token of its own.
  return ProviderCallContext{*state.http_client,
                             runtime,
                             env,
                             clock,
                             std::move(scope),
                             provider_key_vault(state),
                             state.lanes->ports.main,
                             &state.lanes->turn_gates,
                             state.stopping};
}

}  // namespace sivo::providers
