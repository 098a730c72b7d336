// Keeping this device registered with the discovery service on every cycle of the same-account
// task: the registration backs off after failures (30 s, 60 s, 5 min, 15 min, then an hour), a
// refused token is renewed with the account's stored password when one is held in a form that can
// be sent, and a failure is logged only when it differs from the last one logged.
#pragma once

#include <cstdint>
#include <string>

#include "api/mesh/mesh_deps.h"

namespace sivo::api::mesh_routes {

struct DiscoveryBackoff {
  uint32_t failures = 0;
  int64_t next_attempt = 0;  // Unix seconds
  std::string last_failure;
  std::string last_logged_failure;

  // Whether a registration is due at `now`.
  bool due(int64_t now) const { return failures == 0 || now >= next_attempt; }
  // Counts the failure and sets the next attempt; true when it is to be logged (the first of a
  // run, or another text than the last logged one).
  bool record_failure(const std::string& error, int64_t now);
  void reset() { *this = DiscoveryBackoff{}; }
};

// The wait after the n-th failure in a row.
int64_t discovery_backoff_seconds(uint32_t failures);

// Whether a registration failure says the service no longer takes the token.
bool is_token_refusal(const std::string& error);

enum class UpkeepStep { go_on, token_refreshed, no_token };

// One registration step at `now`: nothing without a discovery token; skipped while backing off;
// on success the registered endpoint is saved as `public_endpoint`. Blocking.
UpkeepStep keep_device_registered(const MeshDeps& deps, DiscoveryBackoff& backoff, int64_t now);

}  // namespace sivo::api::mesh_routes
