// The desktop window around the node: GTK main loop on the main thread, the node's start sequence
// on a start-up thread, the page served from the app origin and signed in as the owner.
#pragma once

#include "core/env.h"

namespace sivo::app::desktop {

// Runs the window until Quit (or SIGTERM/SIGINT), then stops the node and ends the process with 0.
// A failed start ends it with 1. A second start hands its arguments to the running window and
// ends with 0 (unless SIVO_ALLOW_MULTIPLE_INSTANCES is true).
int run_desktop(const Env& env, int argc, char** argv);

}  // namespace sivo::app::desktop
