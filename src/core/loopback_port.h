// A loopback port for a server the node starts itself, picked by the kernel.
#pragma once

#include <cstdint>

namespace sivo {

// A port of 127.0.0.1 no socket holds at this moment (the kernel's pick for a bind to port 0);
// 0 when none could be had. Another process may take it before the caller binds it.
uint16_t kernel_picked_loopback_port();

}  // namespace sivo
