// The node's one browser helper session, made on first use from the node's environment (its
// script staged in the node's private temporary root, playwright-core from the source tree's
// node_modules), and closed when the node stops.
#pragma once

#include "browser/browser_session.h"
#include "server/app_state.h"

namespace sivo::browser {

BrowserSession& node_browser_session(server::AppState& state);
// Ends the helper when one runs (the node is stopping).
void close_node_browser_session(server::AppState& state);

}  // namespace sivo::browser
