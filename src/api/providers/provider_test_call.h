// The provider test route's one real call: a non-streamed chat request with the test message
// through the provider layer's call runner (its own limits, retries and outbound permits), run
// off the io threads, with the answer's status, JSON body and reply text handed back.
#pragma once

#include "api/providers/providers_deps.h"
#include "core/env.h"
#include "core/time.h"

namespace sivo::server {
struct AppState;
}

namespace sivo::api::providers {

// The call the route registers, through the provider layer of `state` (its runtime, HTTP client,
// key vault and blocking pool). `state`, `env` and `clock` must outlive the routes; `clock` must be
// the one the state's HTTP client runs on (a test installs a client on a manual clock).
ProviderTestCall provider_test_call(server::AppState& state, const Env& env = ProcessEnv::instance(),
                                    Clock& clock = SystemClock::instance());

}  // namespace sivo::api::providers
