// Steps of the serve future under their own names: restart continuity of operator sessions and
// the resume of persisted continuous mandates; and the librarian switch that decides whether the
// memory librarian task starts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/env.h"

namespace sivo::http {
class Runtime;
}

namespace sivo::server {

struct AppState;

// Marks operator sessions of this device left running or queued as interrupted and appends their
// closing events (both passes).
void restart_continuity_at_server_start(AppState& state);

void resume_persisted_continuous_mandates(AppState& state);

// SIVO_LIBRARIAN: off only for exactly "0", "false" or "off" (no trimming, letter case counts).
bool librarian_enabled(const Env& env);

}  // namespace sivo::server
