// Which pages of the window may use the microphone: the app origin and the local server's exact
// origin (its loopback address and bound port). Every other page is denied; the window never
// accepts a request on its own for anything but these.
#pragma once

#include <cstdint>
#include <string_view>

namespace sivo::app::desktop {

// `page_uri` is the address of the page that asks; `server_port` the port the node bound (0 when
// none: then only the app origin is allowed).
bool microphone_allowed(std::string_view page_uri, uint16_t server_port);

}  // namespace sivo::app::desktop
