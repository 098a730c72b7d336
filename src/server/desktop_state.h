// DesktopState: the desktop shell's lock-guarded record. The shell creates it empty and hands it to
// the server start; the server only keeps the handle. A headless node passes none.
#pragma once

#include <memory>

#include "server/guarded.h"

namespace sivo::server {

// Holds nothing yet: the desktop window adds its members when it exists.
struct DesktopState {};

using DesktopStateHandle = std::shared_ptr<Guarded<DesktopState>>;

}  // namespace sivo::server
