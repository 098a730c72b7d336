// The provider layer as the application state holds it: the one ProviderRuntime of the process
// (outbound permits and cool-downs), created on first use, and the call context that a route or a
// task builds from the state for its provider calls.
#pragma once

#include "core/env.h"
#include "core/time.h"
#include "providers/call_runner.h"
#include "providers/provider_key_vault.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::providers {

// The state's runtime; the first caller creates it with the pool size of SIVO_PROVIDER_CONCURRENCY
// read from `env` (read once: later callers get the same runtime whatever their env says).
std::shared_ptr<ProviderRuntime> provider_runtime(server::AppState& state,
                                                  const Env& env = ProcessEnv::instance());

// The key vault of the state's data folder (the folder its database file lives in); an error for a
// database kept in memory or a key file that cannot be read or created.
Result<ProviderKeyVault> provider_key_vault(const server::AppState& state);

// A credential other than a provider key (mail passwords, messaging tokens) sealed with the
// state's key vault for storage, and opened again as it is read (nothing when it does not open).
Result<std::string> seal_stored_secret(const server::AppState& state, std::string_view clear);
std::optional<std::string> open_stored_secret(const server::AppState& state, std::string_view sealed);

// A context over the state's HTTP client and runtime, with the state's key vault. `clock` must be
// the one the state's client uses (the system clock unless a test installed another client).
ProviderCallContext provider_call_context(server::AppState& state, ProviderRuntime& runtime, const Env& env,
                                          Clock& clock, ProviderCallScope scope = {});

}  // namespace sivo::providers
