// The node's one DesktopControl, made on first use from the node's environment, with frames and
// window pictures in the node's private temporary root.
#pragma once

#include "desktop/desktop_control.h"
#include "server/app_state.h"

namespace sivo::desktop {

DesktopControl& node_desktop(server::AppState& state);

}  // namespace sivo::desktop
